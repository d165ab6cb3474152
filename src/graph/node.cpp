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
  // write_offset is loaded after the record's fields, so that a field
  // published just now (after its block was allocated) is accepted.
  return check_node(region, offset, [&] { return region.write_offset(); });
}

uint64_t write_text_block(const Region& region, std::string_view text) {
  if (text.empty()) return 0;
  const uint64_t at = region.allocate(text_block_size(text.size()), 8);
  TextBlock* block = region.at<TextBlock>(at);
  atomic(block->length).store(static_cast<uint32_t>(text.size()), kRelaxed);
  atomic(block->reserved).store(0, kRelaxed);
  uint8_t* bytes = region.at(at + sizeof(TextBlock));
  std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = 0;
  return at;
}

void push_node(const Region& region, uint64_t offset) {
  DatabaseHeader& h = region.header();
  NodeRecord* rec = region.at<NodeRecord>(offset);
  // A head that cannot precede this record (a damaged header) is not
  // followed: the new node starts the chain afresh rather than break it.
  uint64_t head = atomic(h.last_node).load();
  if ((head & 63) != 0 || head >= offset) head = 0;
  atomic(rec->next).store(head, kRelaxed);
  atomic(h.last_node).store(offset);
  atomic(h.node_count).fetch_add(1);
}

uint64_t create_node(const Region& region, uint64_t id, std::span<const float> values,
                     std::string_view text, BeforePublish before_publish) {
  check_length_fits(values.size(), "Embedding too long: a node holds at most 4294967295 values");
  check_length_fits(text.size(), "Text too long: a node holds at most 4294967295 bytes");

  const uint64_t vector = region.allocate(vector_block_size(values.size()), 64);
  VectorBlock* vb = region.at<VectorBlock>(vector);
  atomic(vb->dimension).store(static_cast<uint32_t>(values.size()), kRelaxed);
  if (!values.empty()) {
    std::memcpy(region.at(vector + sizeof(VectorBlock)), values.data(), values.size_bytes());
  }
  const uint64_t text_block = write_text_block(region, text);
  const uint64_t offset = region.allocate(sizeof(NodeRecord), 64);

  NodeRecord* rec = region.at<NodeRecord>(offset);
  atomic(rec->id).store(id, kRelaxed);
  atomic(rec->next).store(0, kRelaxed);
  atomic(rec->vector).store(vector, kRelaxed);
  atomic(rec->text).store(text_block, kRelaxed);
  atomic(rec->metadata).store(0, kRelaxed);
  atomic(rec->reserved).store(0, kRelaxed);
  atomic(rec->edges).store(0);
  atomic(rec->links).store(0);
  atomic(rec->flags).store(0);
  before_publish();
  push_node(region, offset);
  return offset;
}

std::string_view node_text(const Region& region, const Node& node) {
  const uint64_t text = atomic(node.record->text).load(kRelaxed);
  if (text == 0) return {};
  const TextBlock* block = region.at<TextBlock>(text);
  return {reinterpret_cast<const char*>(block) + sizeof(TextBlock), block->length};
}

}  // namespace quarnel
