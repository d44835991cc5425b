// Runs a harness over saved inputs without libFuzzer: every file named on the command line,
// and every regular file inside each folder named, once each. The regular build uses it so that
// the committed corpora and the inputs of past findings are replayed by CTest. Fails when there
// were no inputs, or when a place the harness declares (fuzz::Reach) was reached by none of them:
// the harness did not get its input to the code it tests.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The harness's name, set by the build.
constexpr const char* kHarness = VELKOR_FUZZ_HARNESS;

void run_one(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (!fs::is_directory(arg)) {
      run_one(arg);
      ++count;
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(arg)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      run_one(file);
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "%s: no inputs\n", kHarness);
    return 1;
  }
  const auto& places = velkor::fuzz::Reach::all();
  if (places.empty()) {
    std::fprintf(stderr, "%s: the harness declares no place its inputs must reach\n", kHarness);
    return 1;
  }
  bool missed = false;
  for (const auto* place : places) {
    std::printf("%s: %zu of %zu inputs reached: %s\n", kHarness, place->count(), count,
                place->what());
    if (place->count() == 0) {
      std::fprintf(stderr, "%s: none of the %zu inputs reached: %s\n", kHarness, count,
                   place->what());
      missed = true;
    }
  }
  if (missed) return 1;
  std::printf("%s: %zu inputs replayed\n", kHarness, count);
  return 0;
}
