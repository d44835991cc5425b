// Opening a package that holds about a million tiny entries, as the unpacker and the head reader
// do: refused from what its end records declare before the zip library reads its directory.
// Target: milliseconds (reading the directory once took 6.6 s and 337 MB; reading and listing
// it, 9.2 s and 607 MB). For comparison, a package at the entry limit opened and listed whole.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/temp_folder.h"
#include "vkp/archive.h"

namespace velkor::vkp {
namespace {

namespace fs = std::filesystem;

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes an archive of `entries` empty stored entries named f<i>, every central header pointing
// at one local header, ended by ZIP64 records and an end record that declare `declared` entries
// (the end record's own counts are declared % 65,536 when `zip64` is false).
void write_tiny_entries(const fs::path& path, std::size_t entries, std::uint64_t declared,
                        bool zip64) {
  std::string archive;
  archive.reserve(entries * 56 + 256);
  put(archive, 0x04034b50, 4);
  put(archive, 20, 2);
  for (int i = 0; i < 4; ++i) put(archive, i == 3 ? 0x0021 : 0, 2);
  put(archive, 0, 12);
  put(archive, 1, 2);
  put(archive, 0, 2);
  archive += 'a';
  const std::uint64_t offset = archive.size();
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string name = "f" + std::to_string(i);
    put(archive, 0x02014b50, 4);
    put(archive, 0x0314, 2);
    put(archive, 20, 2);
    put(archive, 0, 6);       // flags, stored, time
    put(archive, 0x0021, 2);  // date
    put(archive, 0, 12);      // CRC-32 and sizes
    put(archive, name.size(), 2);
    put(archive, 0, 16);  // extra and comment lengths, disk, attributes, local header offset
    archive += name;
  }
  const std::uint64_t size = archive.size() - offset;
  const std::uint64_t end = archive.size();
  if (zip64) {
    put(archive, 0x06064b50, 4);
    put(archive, 44, 8);
    put(archive, 45, 2);
    put(archive, 45, 2);
    put(archive, 0, 8);
    put(archive, declared, 8);
    put(archive, declared, 8);
    put(archive, size, 8);
    put(archive, offset, 8);
    put(archive, 0x07064b50, 4);
    put(archive, 0, 4);
    put(archive, end, 8);
    put(archive, 1, 4);
  }
  put(archive, 0x06054b50, 4);
  put(archive, 0, 4);
  for (int i = 0; i < 2; ++i) put(archive, zip64 ? 0xFFFF : declared % 65'536, 2);
  put(archive, zip64 ? 0xFFFFFFFF : size, 4);
  put(archive, zip64 ? 0xFFFFFFFF : offset, 4);
  put(archive, 0, 2);
  std::ofstream(path, std::ios::binary)
      .write(archive.data(), static_cast<std::streamsize>(archive.size()));
}

void open_package(benchmark::State& state, std::size_t entries, std::uint64_t declared, bool zip64,
                  bool refused) {
  bench::TempFolder folder;
  const fs::path path = folder.path() / "many.vkp";
  write_tiny_entries(path, entries, declared, zip64);
  for (auto _ : state) {
    auto archive = ArchiveReader::open(path);
    if (archive.has_value() == refused) {
      state.SkipWithError(archive ? "opened" : archive.error().display().c_str());
      return;
    }
    if (archive) {
      for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
        benchmark::DoNotOptimize(archive->entry(i));
      }
    }
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

// Declares every one of its million entries in ZIP64 records.
void BM_MillionEntriesDeclared(benchmark::State& state) {
  open_package(state, 1'000'000, 1'000'000, true, true);
}
BENCHMARK(BM_MillionEntriesDeclared)->Unit(benchmark::kMillisecond);

// Declares 1,000 of its 984,040 entries, which the zip library would read on past.
void BM_MillionEntriesCountLyingLow(benchmark::State& state) {
  open_package(state, 1'000 + 15 * 65'536, 1'000 + 15 * 65'536, false, true);
}
BENCHMARK(BM_MillionEntriesCountLyingLow)->Unit(benchmark::kMillisecond);

// 2,000 entries, the most a package may hold, opened and listed.
void BM_EntriesAtTheLimit(benchmark::State& state) {
  open_package(state, 2'000, 2'000, false, false);
}
BENCHMARK(BM_EntriesAtTheLimit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::vkp

BENCHMARK_MAIN();
