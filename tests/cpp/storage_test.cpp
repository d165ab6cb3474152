// The database file: header bytes, checksum, recovery, sizing, the lock
// against a second opener, and the region allocator.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "graph/node.h"
#include "test_support.h"

namespace quarnel::testing {
namespace {

constexpr uint64_t kSize = 1 << 20;

// Copies through memcpy, so the offset needs no alignment for T. The caller must keep at +
// sizeof(T) within the bytes.
template <class T>
T field(const std::vector<uint8_t>& bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

template <class T>
void put(std::vector<uint8_t>& bytes, size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof(T));
}

// The checksum covers bytes 0 to 55 and is stored at 56, so this has to run after the last edit
// below 56. An edited header then gets judged by its values instead of failing on the checksum.
void restamp_checksum(std::vector<uint8_t>& bytes) {
  put<uint32_t>(bytes, 56, crc32(bytes.data(), 56));
}

const std::vector<float> kFour = {1, 2, 3, 4};

// 0xCBF43926 is the published check value of this CRC for the nine digits. A variant with another
// polynomial, bit order or final xor would give a different number.
TEST(Header, CrcIsTheStandardCrc32) {
  const char* check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

// The file is read while the engine is still open, so these are the bytes of a running database:
// the state bits at 52 are 0 and the recovery point at 64, 72 and 80 repeats the values at 8, 32
// and 40.
TEST(Header, NewDatabaseHasExactBytes) {
  TempDir dir;
  const std::string path = dir.file("db");
  Engine engine(path, kSize, DistanceMetric::INNER_PRODUCT);
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), kSize);
  // The magic is a little-endian 32-bit number, so the letters QRNL lie in the file as L, N, R, Q.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<uint8_t>{0x4C, 0x4E, 0x52, 0x51}));
  EXPECT_EQ(field<uint32_t>(bytes, 4), 5u);
  EXPECT_EQ(field<uint64_t>(bytes, 8), 4096u);
  EXPECT_EQ(field<uint64_t>(bytes, 16), kSize);
  EXPECT_EQ(field<uint64_t>(bytes, 32), 0u);
  EXPECT_EQ(field<int32_t>(bytes, 40), -1);
  EXPECT_EQ(field<uint32_t>(bytes, 44), 16u);
  EXPECT_EQ(field<uint32_t>(bytes, 48), 100u);
  EXPECT_EQ(field<uint32_t>(bytes, 52), 0u);
  EXPECT_EQ(field<uint32_t>(bytes, 56), crc32(bytes.data(), 56));
  EXPECT_EQ(field<uint64_t>(bytes, 64), 4096u);
  EXPECT_EQ(field<uint64_t>(bytes, 72), 0u);
  EXPECT_EQ(field<int32_t>(bytes, 80), -1);
  EXPECT_EQ(field<uint32_t>(bytes, 88), 2u);
  // Offsets that may hold a nonzero byte. Just the significant bytes of each field are listed:
  // 4096 is 0x1000, so the field at 8 sets byte 9, and kSize is 0x100000, so the field at 16 sets
  // byte 18. The loop then proves that the rest of the 4096 bytes, padding included, is zero.
  std::vector<size_t> set = {0, 1, 2, 3, 4, 9, 18, 40, 41, 42, 43, 44, 48, 56, 57, 58, 59, 65, 80, 81, 82, 83, 88};
  for (size_t i = 0; i < 4096; ++i) {
    if (std::find(set.begin(), set.end(), i) == set.end()) {
      ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
  }
  EXPECT_TRUE(engine.is_valid());
  EXPECT_EQ(engine.total_count(), 0u);
  EXPECT_EQ(engine.get_metric(), 2u);
}

// Four floats make a vector block of 64 + 16 = 80 bytes, so the first text starts at 4096 + 80 and
// its record at the next multiple of 64, 4096 + 128. The record takes 64 bytes, which puts
// write_offset at 4096 + 192. The second node has no text: 192 + 80 = 272, rounded up to 320.
TEST(Header, FirstNodesLandAtExactOffsets) {
  TempDir dir;
  Engine engine(dir.file("db"), kSize, DistanceMetric::COSINE);
  EXPECT_EQ(engine.create_node(7, kFour, "abc"), 4096u + 128);
  const DatabaseHeader& h = engine.region().header();
  EXPECT_EQ(h.write_offset, 4096u + 192);
  // create_node changes checksummed header fields without renewing the checksum, so the header
  // counts as invalid from here on.
  EXPECT_FALSE(engine.is_valid());
  const uint64_t second = engine.create_node(8, kFour, "");
  EXPECT_EQ(second, 4096u + 320);
  // The chain runs from newest to oldest: the header names the last node, and each new record
  // points back to the one before it.
  EXPECT_EQ(find_node(engine.region(), second).record->next, 4096u + 128);
  EXPECT_EQ(h.last_node, second);
  EXPECT_EQ(engine.total_count(), 2u);
  // The text block sits between the first vector block and its record.
  EXPECT_EQ(find_node(engine.region(), 4096 + 128).record->text, 4096u + 80);
  expect_sound(engine);
}

// create_node alone leaves the checksum stale, while insert renews it over the whole header. The
// one insert therefore also covers the change that the earlier create_node made.
TEST(Header, InsertionLeavesAValidChecksum) {
  TempDir dir;
  Engine engine(dir.file("db"), kSize, DistanceMetric::L2);
  engine.create_node(1, kFour, "");
  EXPECT_FALSE(engine.is_valid());
  engine.insert(2, kFour, "");
  EXPECT_TRUE(engine.is_valid());
  expect_sound(engine);
}

// The inner scope matters: the engine's destructor closes the database, and the bytes read after
// it are those of a clean shutdown, with the recovery point equal to the live values and a fresh
// checksum.
TEST(Recovery, CloseMarksACleanShutdownAndReopenKeepsEverything) {
  TempDir dir;
  const std::string path = dir.file("db");
  uint64_t node;
  {
    Engine engine(path, kSize, DistanceMetric::L2);
    node = engine.insert(1, kFour, "kept");
    engine.create_node(2, kFour, "");
  }
  auto bytes = read_file(path);
  EXPECT_EQ(field<uint32_t>(bytes, 52), 1u);
  EXPECT_EQ(field<uint64_t>(bytes, 64), field<uint64_t>(bytes, 8));
  EXPECT_EQ(field<uint64_t>(bytes, 72), field<uint64_t>(bytes, 32));
  EXPECT_EQ(field<int32_t>(bytes, 80), field<int32_t>(bytes, 40));
  EXPECT_EQ(field<uint32_t>(bytes, 56), crc32(bytes.data(), 56));

  // The metric passed here differs from the stored one on purpose. An existing database keeps its
  // own, so get_metric still gives the 1 of L2.
  Engine engine(path, kSize, DistanceMetric::COSINE);
  EXPECT_EQ(engine.get_metric(), 1u);
  EXPECT_EQ(engine.total_count(), 2u);
  EXPECT_EQ(engine.get_text(node), "kept");
  // Opening clears the clean-shutdown bit, so a file copied from now on no longer claims to have
  // been closed.
  EXPECT_EQ(engine.region().header().state_bits, 0u);
  EXPECT_EQ(engine.region().header().write_offset, field<uint64_t>(bytes, 8));
  expect_sound(engine);
}

// A copy taken while the engine is open is what a crash leaves behind:
// every finished operation is in it.
TEST(Recovery, CopyTakenWhileOpenKeepsEveryFinishedOperation) {
  TempDir dir;
  const std::string path = dir.file("db"), copy = dir.file("copy");
  uint64_t a, b;
  {
    Engine engine(path, kSize, DistanceMetric::L2);
    a = engine.insert(1, kFour, "");
    b = engine.create_node(2, kFour, "kept");
    engine.set_metadata(b, "k", "v");
    engine.add_edge(a, b, 0.5f);
    engine.init_hnsw(b);
    engine.add_hnsw_link(b, 0, a, 1.0f);
    engine.delete_node(a);
    // The copy has to be taken before the scope ends, since the destructor would mark a clean
    // shutdown and the reopening would have nothing to recover.
    write_file(copy, read_file(path));
  }
  Engine reopened(copy, kSize, DistanceMetric::L2);
  const DatabaseHeader& h = reopened.region().header();
  EXPECT_EQ(h.state_bits & kWriteInProgress, 0u);
  EXPECT_TRUE(reopened.is_valid());
  // Deletion leaves a tombstone on the chain: total_count still includes node a, while count
  // leaves it out.
  EXPECT_EQ(reopened.total_count(), 2u);
  EXPECT_EQ(reopened.get_text(b), "kept");
  EXPECT_EQ(reopened.get_metadata(b, "k"), "v");
  EXPECT_TRUE(reopened.is_deleted(a));
  EXPECT_EQ(reopened.count(), 1u);
  expect_sound(reopened);
}

// A byte changed in the checksummed part of a cleanly closed header makes the
// next opening roll back; a byte changed elsewhere does not. The recovery
// point is moved back (outside the checksum) to the one the second node's
// insertion took, with write_in_progress set, so that a rollback shows: it
// takes the second node off the chain.
TEST(Recovery, ByteEditsDecideTheRollback) {
  struct Case {
    size_t at;
    bool rolls_back;
  };
  // Bytes 4 to 52 lie in the checksummed range and 56 and 59 in the stored checksum itself, so a
  // change to either makes the two disagree. Bytes from 60 on take no part in the comparison.
  const Case cases[] = {{4, true},  {8, true},   {24, true},  {32, true}, {44, true},
                        {48, true}, {52, true},  {56, true},  {59, true}, {60, false},
                        {84, false}, {92, false}, {120, false}, {4095, false}};
  TempDir dir;
  const std::string path = dir.file("db");
  uint64_t early, second;
  {
    Engine engine(path, kSize, DistanceMetric::L2);
    engine.create_node(1, kFour, "");
    // Taken between the two nodes, so it is the write_offset that a rollback of the second one
    // must return to.
    early = engine.region().header().write_offset;
    second = engine.insert(2, kFour, "");
  }
  auto clean = read_file(path);
  {
    // As the insertion's begin_write left the header: the index was empty.
    auto& h = *reinterpret_cast<DatabaseHeader*>(clean.data());
    h.checkpoint_write_offset = early;
    h.checkpoint_entry_point = 0;
    h.checkpoint_max_level = -1;
    h.state_bits |= kWriteInProgress;
    // Must come last, because state_bits at 52 is part of the checksummed range. With a stale
    // checksum even the cases that edit bytes from 60 on would roll back.
    store_checksum(h);
  }
  for (const Case& c : cases) {
    auto bytes = clean;
    // At byte 8 the flip of 0x40 moves write_offset by 64 instead of 1, which leaves its low six
    // bits as they were.
    bytes[c.at] ^= (c.at == 8 ? 0x40 : 0x01);
    const std::string edited = dir.file("edited");
    write_file(edited, bytes);
    Engine engine(edited, kSize, DistanceMetric::L2);
    EXPECT_EQ(engine.total_count(), c.rolls_back ? 1u : 2u) << "byte " << c.at;
    // Nobody deleted the second node. After a rollback its offset no longer names a node, and
    // is_deleted answers true for it.
    EXPECT_EQ(engine.is_deleted(second), c.rolls_back) << "byte " << c.at;
    expect_sound(engine);
  }
}

// Bytes that are not a database are refused and left as they were; an empty
// file and one of zeros only (a creation killed before its header was
// written) hold nothing and become a new database of exactly size_bytes.
TEST(Open, OnlyAnEmptyOrZeroFileBecomesANewDatabase) {
  TempDir dir;
  const std::string path = dir.file("db");
  for (const std::vector<uint8_t>& text :
       {std::vector<uint8_t>(3 * kSize, 0xAB), std::vector<uint8_t>{'n', 'o'},
        std::vector<uint8_t>(kSize / 2, 0)}) {
    auto bytes = text;
    // The one set byte is the last, at kSize / 2 - 1, far beyond the header. Refusing this file
    // takes a look at its whole length, not just at the first 4096 bytes.
    if (bytes.size() > 2 && bytes[0] == 0) bytes.back() = 1;  // zeros but one byte
    write_file(path, bytes);
    try {
      Engine engine(path, kSize, DistanceMetric::L2);
      ADD_FAILURE() << bytes.size() << " bytes of no database opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Not a database: " + path +
                                           " is not empty and does not start with the database "
                                           "magic; the file was not changed");
    }
    // Compares the length as well: the two-byte file must not have been grown to kSize before it
    // was refused.
    EXPECT_EQ(read_file(path), bytes);
  }
  // The three lengths cover growing from nothing, growing a file shorter than the header, and
  // cutting a longer one down to kSize.
  for (uint64_t length : {uint64_t{0}, uint64_t{100}, 3 * kSize}) {
    write_file(path, std::vector<uint8_t>(length, 0));
    Engine engine(path, kSize, DistanceMetric::L2);
    EXPECT_EQ(read_file(path).size(), kSize);
    EXPECT_EQ(engine.total_count(), 0u);
    EXPECT_TRUE(engine.is_valid());
  }
  // The constructor over caller memory applies the same rule: noise is refused and stays
  // unchanged.
  std::vector<uint8_t> noise(8192, 0x5A);
  EXPECT_THROW(Engine(std::span<uint8_t>(noise), DistanceMetric::L2), std::runtime_error);
  EXPECT_EQ(noise, std::vector<uint8_t>(8192, 0x5A));
}

TEST(Open, FailuresCarryTheirMessages) {
  TempDir dir;
  struct Case {
    std::string path;
    uint64_t size;
    std::string message;
  };
  // 4095 is one byte short of the header, and 0 fails with a message of its own. 2^63 is one more
  // than a signed 64-bit file offset can hold, so setting the length fails.
  const Case cases[] = {
      {dir.file("missing/dir/db"), kSize,
       "CreateFile failed: " + dir.file("missing/dir/db") + ": No such file or directory"},
      {dir.file("zero"), 0, "CreateFileMapping failed"},
      {dir.file("tiny"), 4095, "size_bytes must be at least 4096"},
      {dir.file("one"), 1, "size_bytes must be at least 4096"},
      {dir.file("huge"), uint64_t{1} << 63, "SetEndOfFile failed"},
  };
  for (const Case& c : cases) {
    try {
      Engine engine(c.path, c.size, DistanceMetric::L2);
      ADD_FAILURE() << c.path << " opened";
    } catch (const std::runtime_error& e) {
      // Compares just the start of the message, so more text may follow it.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
  struct stat st;
  EXPECT_NE(stat(dir.file("tiny").c_str(), &st), 0) << "a refused size must not create the file";
}

TEST(Open, SecondOpenerFailsAndLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir.file("db");
  Engine first(path, kSize, DistanceMetric::L2);
  const uint64_t node = first.create_node(1, kFour, "x");
  // Half and double the size would cut or grow the file if the second opener resized it before it
  // found the lock taken. The size check after the loop shows that neither happened.
  for (uint64_t size : {kSize / 2, kSize * 2}) {
    // The inner handler checks the text and rethrows, so that EXPECT_THROW can check the type as
    // well.
    EXPECT_THROW(
        {
          try {
            Engine second(path, size, DistanceMetric::L2);
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "CreateFile failed: " + path + ": locked by another engine");
            throw;
          }
        },
        std::runtime_error);
  }
  EXPECT_EQ(read_file(path).size(), kSize);
  EXPECT_EQ(first.get_text(node), "x");
}

// A killed engine's lock can be let go by the kernel some milliseconds after
// the process was reaped; an opening in that while waits for it instead of
// refusing the database. Here another open file description holds the lock
// and lets it go 40 ms later.
TEST(Open, ALockLetGoShortlyAfterIsWaitedFor) {
  TempDir dir;
  const std::string path = dir.file("db");
  { Engine(path, kSize, DistanceMetric::L2).create_node(1, kFour, "x"); }
  // flock ties a lock to the open file description, so this second open in the same process
  // conflicts with the engine as another process would. Closing the descriptor in the thread lets
  // the lock go.
  const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  std::thread let_go([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    close(holder);
  });
  // An optional lets the engine be built inside the try block and still be used after the join.
  std::optional<Engine> again;
  std::string refused;
  try {
    again.emplace(path, kSize, DistanceMetric::L2);
  } catch (const std::runtime_error& e) {
    refused = e.what();
  }
  // Reached even when the opening was refused, because the exception was caught above. Destroying
  // a thread that was not joined would end the whole test program.
  let_go.join();
  EXPECT_EQ(refused, "");
  if (again) EXPECT_EQ(again->count(), 1u);
}

TEST(Open, ReopeningWithAnotherSizeNeverCutsTheDatabase) {
  TempDir dir;
  const std::string path = dir.file("db");
  uint64_t node;
  {
    Engine engine(path, 8192, DistanceMetric::L2);
    // The record follows at 6208, the next multiple of 64 after 4096 + 2064 = 6160, and ends at
    // 6272. A second vector would need 6272 + 2064 = 8336 bytes, more than the 8192 there are, so
    // the next line throws.
    node = engine.create_node(1, std::vector<float>(500, 1.0f), "");  // 2064 bytes of vector
    EXPECT_THROW(engine.create_node(2, std::vector<float>(500, 1.0f), ""), std::runtime_error);
  }
  const auto before = read_file(path);
  // A size below the bytes in use is refused; one above them but below
  // file_size keeps file_size.
  EXPECT_THROW(Engine(path, 4096, DistanceMetric::L2), std::runtime_error);
  EXPECT_EQ(read_file(path), before);
  {
    // 7168 lies between the 6272 bytes in use and the file_size of 8192.
    Engine smaller(path, 7168, DistanceMetric::L2);
    EXPECT_EQ(read_file(path).size(), 8192u);
    EXPECT_EQ(smaller.region().header().file_size, 8192u);
    EXPECT_EQ(smaller.vector_of(node).size(), 500u);
  }
  Engine larger(path, 3 * 8192, DistanceMetric::L2);
  EXPECT_EQ(larger.region().header().file_size, 3u * 8192);
  // file_size is in the checksummed range, so growing the file has to renew the checksum too.
  EXPECT_TRUE(larger.is_valid());
  larger.create_node(2, std::vector<float>(500, 1.0f), "");
  expect_sound(larger);
}

TEST(Open, HeaderThatCannotBeADatabaseIsRefusedUntouched) {
  TempDir dir;
  const std::string path = dir.file("db");
  { Engine engine(path, kSize, DistanceMetric::L2); }
  const auto clean = read_file(path);
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint8_t>&);
  };
  // The write_offset cases restamp the checksum, since a mismatch would lead to a rollback that
  // replaces the bad value before it is judged. The file_size case does not, and has to be refused
  // even with a stale checksum.
  const Case cases[] = {
      {"write_offset beyond file_size",
       [](std::vector<uint8_t>& b) { put<uint64_t>(b, 8, kSize + 64); restamp_checksum(b); }},
      {"write_offset below the header",
       [](std::vector<uint8_t>& b) { put<uint64_t>(b, 8, 64); restamp_checksum(b); }},
      {"file_size beyond the file", [](std::vector<uint8_t>& b) { put<uint64_t>(b, 16, 2 * kSize); }},
      {"file shorter than the header", [](std::vector<uint8_t>& b) { b.resize(100); }},
  };
  for (const Case& c : cases) {
    auto bytes = clean;
    c.edit(bytes);
    write_file(path, bytes);
    EXPECT_THROW(Engine(path, kSize, DistanceMetric::L2), std::runtime_error) << c.what;
    EXPECT_EQ(read_file(path), bytes) << c.what;
  }
}

TEST(Allocator, ExactFitThenDiskFull) {
  TempDir dir;
  Engine engine(dir.file("db"), 8192, DistanceMetric::L2);
  const Region& region = engine.region();
  // 4096 on a new database, so the allocation below asks for the other 4096 bytes. Ending exactly
  // at file_size is allowed; one byte more is not.
  const uint64_t w = region.write_offset();
  EXPECT_EQ(region.allocate(8192 - w, 8), w);
  EXPECT_EQ(region.write_offset(), 8192u);
  try {
    region.allocate(1, 1);
    ADD_FAILURE() << "allocation past file_size succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Disk Full: Increase file size");
  }
  // A refused allocation must not move write_offset.
  EXPECT_EQ(region.write_offset(), 8192u);
}

// Four threads take 2000 blocks each of at most 300 bytes plus 63 of alignment, under 3 MB
// together, so the 64 MiB file cannot run full. Sizes repeat from run to run because each
// generator is seeded with its thread number; the interleaving does not.
TEST(Allocator, ConcurrentBlocksAreDisjointAndAligned) {
  TempDir dir;
  Engine engine(dir.file("db"), 64 << 20, DistanceMetric::L2);
  const Region& region = engine.region();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kEach; ++i) {
        // Sizes run from 1 to 300 and alignments over the powers of two from 1 to 64.
        const uint64_t size = 1 + rng() % 300, alignment = uint64_t{1} << (rng() % 7);
        const uint64_t at = region.allocate(size, alignment);
        EXPECT_EQ(at % alignment, 0u);
        // Each thread appends to its own vector, so no lock is needed until the join.
        got[t].emplace_back(at, size);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // 4096 is a multiple of each alignment used, so whichever block came first starts right after
  // the header.
  EXPECT_EQ(all.front().first, 4096u);
  // In offset order, a block must start at or after the end of the one before it, and less than 64
  // bytes later. A wider gap would be space that some thread reserved and lost.
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_GE(all[i].first, all[i - 1].first + all[i - 1].second);
    ASSERT_LT(all[i].first, all[i - 1].first + all[i - 1].second + 64);  // at most an alignment gap
  }
  EXPECT_EQ(all.back().first + all.back().second, region.write_offset());
}

// sync() read the descriptor while close() gave it up and remapped the
// pages: threads that sync while another closes must each end with "Database
// is closed", the data race on the descriptor gone (the tsan step runs this).
TEST(Concurrency, SyncBesideCloseDoesNotRaceOnTheDescriptor) {
  TempDir dir;
  const std::string path = dir.file("db");
  Engine engine(path, kSize, DistanceMetric::L2);
  engine.create_node(1, kFour, "");
  constexpr int kThreads = 3;
  std::atomic<int> syncs{0};
  std::vector<std::string> ended(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        // The loop has no exit but the exception from sync, so a sync that kept succeeding after
        // close would hang the join.
        for (;;) {
          engine.sync();
          ++syncs;
        }
      } catch (const std::runtime_error& err) {
        ended[t] = err.what();
      }
    });
  }
  while (syncs.load() < kThreads) std::this_thread::yield();
  engine.close();
  for (auto& th : threads) th.join();
  for (const std::string& what : ended) EXPECT_EQ(what, "Database is closed");
  // The first engine object still exists here, so this opening also shows that close itself gave
  // up the lock.
  Engine again(path, kSize, DistanceMetric::L2);
  EXPECT_EQ(again.total_count(), 1u);
}

}  // namespace
}  // namespace quarnel::testing
