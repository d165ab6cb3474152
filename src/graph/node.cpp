/*
 * Builds nodes, reads their text and rebuilds the marks from the chain. create_node fills the
 * vector block, the text block and the record in turn, and only then calls push_node, which makes
 * the node reachable. check_node later recomputes this layout from the stored lengths, so what is
 * written here must agree with it exactly.
 */
#include "graph/node.h"

#include <cstring>
#include <stdexcept>

namespace quarnel {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

void check_length_fits(uint64_t length, const char* message) {
  if (length > UINT32_MAX) throw std::length_error(message);
}

Node find_node(const Region& region, uint64_t offset) {
  return check_node(region, offset, [&] { return region.write_offset(); });
}

uint64_t write_text_block(const Region& region, std::string_view text) {
  if (text.empty()) return 0;
  const auto [at, block] = region.allocate_record<TextBlock>(text_block_size(text.size()), kBlockAlignment);
  atomic(block->length).store(static_cast<uint32_t>(text.size()), kRelaxed);
  atomic(block->reserved).store(0, kRelaxed);
  char* out = bytes(*block);
  std::memcpy(out, text.data(), text.size());
  // The zero byte is not part of length: "abc" stores 3 and puts the zero at out[3].
  out[text.size()] = 0;
  return at;
}

void push_node(const Region& region, uint64_t offset, NodeRecord& rec) {
  DatabaseHeader& h = region.header();
  // A head that cannot precede this record (a damaged header) is not
  // followed: the new node starts the chain afresh rather than break it.
  uint64_t head = atomic(h.last_node).load();
  // With 64-byte alignment and a record at 192, a head of 128 is kept, while 130 or 192 becomes 0.
  if ((head & (kNodeAlignment - 1)) != 0 || head >= offset) head = 0;
  // Set before last_node moves, because a lock-free walk may start from the new head at once.
  atomic(rec.next).store(head, kRelaxed);
  atomic(h.last_node).store(offset);
  atomic(h.node_count).fetch_add(1);
}

uint64_t create_node(const Region& region, uint64_t id, std::span<const float> values,
                     std::string_view text, BeforePublish before_publish) {
  check_length_fits(values.size(), "Embedding too long: a node holds at most 4294967295 values");
  check_length_fits(text.size(), "Text too long: a node holds at most 4294967295 bytes");

  const auto [vector, vb] =
      region.allocate_record<VectorBlock>(vector_block_size(values.size()), kVectorAlignment);
  atomic(vb->dimension).store(static_cast<uint32_t>(values.size()), kRelaxed);
  if (!values.empty()) std::memcpy(quarnel::values(*vb), values.data(), values.size_bytes());
  const uint64_t text_block = write_text_block(region, text);
  // Must be the last of the three allocations: check_node computes the record's offset from the
  // dimension and the text length.
  const auto [offset, rec] = region.allocate_record<NodeRecord>(sizeof(NodeRecord), kNodeAlignment);

  atomic(rec->id).store(id, kRelaxed);
  atomic(rec->next).store(0, kRelaxed);
  atomic(rec->vector).store(vector, kRelaxed);
  atomic(rec->text).store(text_block, kRelaxed);
  atomic(rec->metadata).store(0, kRelaxed);
  atomic(rec->reserved).store(0, kRelaxed);
  atomic(rec->edges).store(0);
  atomic(rec->links).store(0);
  atomic(rec->flags).store(0);
  // The node's blocks and fields are written by now, but the chain does not lead to it yet.
  before_publish();
  push_node(region, offset, *rec);
  if (NodeMarks* marks = region.marks()) {
    marks->note_created(offset, static_cast<uint32_t>(values.size()), text_block != 0);
  }
  return offset;
}

std::string_view node_text(const Region& region, const Node& node) {
  const uint64_t text = atomic(node.record->text).load(kRelaxed);
  if (text == 0) return {};
  // find_node placed the text block between the vector block and the record.
  const auto* block = region.block<TextBlock>(text, sizeof(TextBlock), kBlockAlignment, node.offset);
  if (block == nullptr) return {};
  return {bytes(*block), block->length};
}

void rebuild_node_marks(const Region& region) {
  NodeMarks* marks = region.marks();
  if (marks == nullptr) return;
  DatabaseHeader& h = region.header();
  // The vectors to mark have the index's dimension: the entry point's, or
  // else the newest node's.
  uint32_t dimension = NodeMarks::kNoDimension;
  // find_node gives an empty Node for offset 0, so an empty database leaves dimension at
  // kNoDimension.
  const Node entry = find_node(region, atomic(h.entry_point).load());
  const Node newest = find_node(region, atomic(h.last_node).load());
  if (entry && entry.dimension > 0) {
    dimension = entry.dimension;
  } else if (newest && newest.dimension > 0) {
    dimension = newest.dimension;
  }
  marks->reset(region.size(), dimension);
  for_each_node(region, [&](const Node& node) {
    // With dimension 3, a node of 3 values without text is marked, deleted or not; one with text
    // or with 4 values is left out.
    if (atomic(node.record->text).load(std::memory_order_relaxed) == 0 &&
        node.dimension == dimension) {
      marks->mark(node.offset, node.tombstoned());
    }
  });
}

}  // namespace quarnel
