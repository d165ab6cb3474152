"""Several agents' memories sharded over a Ray cluster, searched as one.

Starts a local Ray instance (or joins a running cluster: pass its address),
puts each agent's notes on one shard by giving the agent as the partition,
links two notes of one agent and follows the link, recalls one agent's
notes (one shard asked) and everyone's (every shard asked, answers merged),
and prints where the shards run. All offline: the offline text embedder,
run once, here, for every text and query.

    python examples/ray_sharded.py [ROOT] [--address ADDRESS]
        # ROOT: the shards' folder (default: ./ray_shards); a second run
        # recalls what the first stored.

Needs ``pip install 'quarnel_core[text,ray]'``.
"""

from __future__ import annotations

import argparse

import ray

from quarnel.ray import ShardedMemory

NOTES = {
    "agent-ada": ["Ada maintains the search index and reviews every change to it",
                  "Ada prefers short commit messages written in the present tense"],
    "agent-bob": ["Bob drinks green tea in the afternoon",
                  "Bob is moving the nightly benchmark to the machine with two cores"],
    "agent-eve": ["Eve answers the support tickets about billing",
                  "Eve takes her holidays in the second half of August"],
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default="ray_shards")
    parser.add_argument("--address", default=None,
                        help="a running cluster's address (default: a local instance)")
    args = parser.parse_args()
    if args.address is None:
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    else:
        ray.init(address=args.address, log_to_driver=False)

    with ShardedMemory("agents", shards=2, root=args.root, num_cpus=0.5) as mem:
        if len(mem) == 0:
            for agent, notes in NOTES.items():
                keys = mem.remember_many(notes, keys=[f"{agent}/{i}" for i in range(len(notes))],
                                         partition=agent)
                mem.link(keys[0], keys[1], partition=agent)  # one agent's notes: one shard
            print(f"remembered {len(mem)} notes of {len(NOTES)} agents")
        else:
            print(f"found {len(mem)} notes from an earlier run")

        hit = mem.recall("what does Bob drink?", k=1, partition="agent-bob")[0]
        print(f"agent-bob asks one shard ({mem.shard_of(partition='agent-bob')}): {hit.text}")
        for hit in mem.recall("who looks after the index?", k=2):
            print(f"everyone, merged: {hit.score:.3f} {hit.text}")
        linked = mem.focus("agent-ada/0", partition="agent-ada")
        print(f"linked from Ada's first note: {[h.text for h in linked]}")
        stats = mem.stats()
        for i, (actor, pid, shard) in enumerate(zip(stats["actors"], stats["pids"],
                                                    stats["shards"])):
            print(f"shard {i}: actor {actor}, pid {pid}, {shard['memories']} notes")
    ray.shutdown()


if __name__ == "__main__":
    main()
