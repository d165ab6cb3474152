"""quarnel.ray.ShardedMemory on a simulated cluster of two Ray nodes
(ray.cluster_utils.Cluster, one CPU each): the placement group puts one
shard on each node, and the memory answers across them."""

from __future__ import annotations

import pytest

ray = pytest.importorskip("ray")

from ray_support import unit_rows  # noqa: E402

from quarnel.ray import ShardedMemory  # noqa: E402

pytestmark = pytest.mark.ray


@pytest.fixture(scope="module")
def two_nodes():
    from ray.cluster_utils import Cluster
    cluster = Cluster(initialize_head=True,
                      head_node_args={"num_cpus": 1, "include_dashboard": False})
    cluster.add_node(num_cpus=1)
    ray.init(address=cluster.address, log_to_driver=False)
    yield cluster
    ray.shutdown()
    cluster.shutdown()


def test_the_shards_spread_over_the_nodes_and_answer_as_one(two_nodes, tmp_path):
    vectors = unit_rows(200, 16, seed=20)
    with ShardedMemory("spread", shards=2, root=tmp_path, dim=16, num_cpus=1) as mem:
        keys = mem.remember_many([f"t{i}" for i in range(200)], vectors=vectors)
        stats = mem.stats()
        assert len(set(stats["nodes"])) == 2
        assert {n["NodeID"] for n in ray.nodes() if n["Alive"]} == set(stats["nodes"])
        assert stats["memories"] == 200 and all(s["memories"] for s in stats["shards"])
        for i in (0, 57, 199):
            assert mem.recall(vectors[i], k=1)[0].key == keys[i]
