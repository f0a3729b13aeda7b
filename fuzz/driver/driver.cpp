// A small coverage-guided fuzzing driver for g++ builds. The code under test
// is compiled with -fsanitize-coverage=trace-pc; every basic block it enters
// calls __sanitizer_cov_trace_pc, which marks an edge (previous block, this
// block) in a bitmap. Inputs that light a new (edge, hit-count bucket) join
// the corpus and are mutated further. The sanitizers report crashes; the
// input that caused one is written to crash-<hash> first.
//
// Usage: NAME_fuzz [-max_total_time=S] [-runs=N] [-timeout=S] [-max_len=N] CORPUS_DIR [SEED_DIR...]
//        NAME_fuzz FILE...        (runs each file once, to reproduce a crash)
//
// This file is built without coverage instrumentation.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Supplied by the fuzz target this driver is linked with. Its return value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Provided by the sanitizer runtime, which calls the callback when it reports an error, before the
// process ends.
extern "C" void __sanitizer_set_death_callback(void (*callback)());

namespace {

// Edges are indexed modulo this size, so distinct edges can share a slot.
constexpr std::size_t kMapSize = 1 << 16;
// Counters for the current run only; run() zeroes them each time.
std::array<std::uint8_t, kMapSize> hits;
// Kept across all runs. Each bucket value is a single bit, so one byte records every count class
// an edge has reached.
std::array<std::uint8_t, kMapSize> seen;  // bit per hit-count bucket, per edge
// Stored shifted right by one, so the edge A→B lands in a different slot from B→A, and a block
// that follows itself does not always land in slot 0.
std::uintptr_t previous_block = 0;

// Points at the input while run() executes and is null otherwise, so the death and alarm handlers
// know whether there is anything to save.
const std::vector<std::uint8_t>* current = nullptr;
// Stays "." when files are replayed. In fuzzing mode it is the corpus directory's parent.
std::string crash_dir = ".";

// Names saved inputs by content, so equal inputs get the same file name and saving one twice
// overwrites it.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

void save(const std::string& dir, const char* prefix, const std::vector<std::uint8_t>& data) {
  char name[64];
  // Prefix plus 16 hex digits, for example crash-00ab…; the prefixes used here fit easily in 64
  // bytes.
  std::snprintf(name, sizeof name, "%s%016llx", prefix, static_cast<unsigned long long>(fnv1a(data)));
  // A temporary stream: if the file cannot be opened, the write does nothing and reports nothing.
  std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Saves the input that triggered a sanitizer report. Outside run() there is no input and nothing
// is written.
void on_death() {
  if (current == nullptr) return;
  save(crash_dir, "crash-", *current);
  std::fprintf(stderr, "driver: input written to %s/crash-%016llx\n", crash_dir.c_str(),
               static_cast<unsigned long long>(fnv1a(*current)));
}

// SIGALRM handler, armed by run() for each input. Exit status 70 tells a timeout apart from a
// normal end.
void on_alarm(int) {
  if (current != nullptr) save(crash_dir, "timeout-", *current);
  // The -1 leaves the terminating NUL out of the write.
  const char msg[] = "driver: an input ran past the time limit (saved as timeout-*)\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::_exit(70);
}

// Groups hit counts into classes: 4–7 gives 8, 8–15 gives 16, 16–127 gives 32 and 128–255 gives
// 64. An edge hit 5 times and then 6 times adds nothing new; one hit 5 times and then 9 times
// does.
std::uint8_t bucket(std::uint8_t count) {
  if (count == 0) return 0;
  if (count == 1) return 1;
  if (count == 2) return 2;
  if (count == 3) return 4;
  if (count < 8) return 8;
  if (count < 16) return 16;
  if (count < 128) return 32;
  return 64;
}

// Set by -timeout. With 0, alarm(0) sets no alarm, so inputs have no time limit.
unsigned timeout_seconds = 5;

// Runs one input; true when it lit anything new.
bool run(const std::vector<std::uint8_t>& data) {
  hits.fill(0);
  // Reset, so the first edge of this input does not depend on where the last input ended.
  previous_block = 0;
  // Set before the alarm is armed, so the handler always sees the input that is running.
  current = &data;
  ::alarm(timeout_seconds);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  ::alarm(0);
  current = nullptr;
  bool fresh = false;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (hits[i] == 0) continue;
    const auto b = bucket(hits[i]);
    // For example, seen[i] holding 1|2 and a count of 3 gives bucket 4, which is new, so the input
    // is kept.
    if ((seen[i] & b) == 0) {
      seen[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

// A file that cannot be opened reads as an empty input.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const char* const kInteresting[] = {"0",     "-1",   "255",  "65535", "4294967295", "18446744073709551616",
                                    "1e999", "null", "true", "\"",    "\\u0000",    "\\ud800",
                                    "{",     "}",    "[",    "]",     ":",          ",",
                                    "\x00",  "\xff", "\r\n", "a=",    "m=",         "candidate:"};

// Applies 1 to 4 random edits in place and then cuts the result to max_len. The corpus is only
// read, so `other` in the splice case stays valid.
void mutate(std::vector<std::uint8_t>& d, const std::vector<std::vector<std::uint8_t>>& corpus, std::mt19937_64& rng,
            std::size_t max_len) {
  // n must be nonzero. Each call passes a size already checked for emptiness, a size + 1, or the
  // corpus size, and main keeps the corpus nonempty.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(8)) {
      case 0:
        if (!d.empty()) d[pick(d.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!d.empty()) d[pick(d.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        // Any position from the start through the end may be chosen.
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(pick(d.size() + 1)), static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        if (!d.empty()) {
          const auto at = pick(d.size());
          // Removes 1 to 8 bytes, cut short at the end of the data.
          d.erase(d.begin() + static_cast<std::ptrdiff_t>(at),
                  d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), at + 1 + pick(8))));
        }
        break;
      case 4: {  // duplicate a run
        if (d.empty()) break;
        const auto at = pick(d.size());
        // The run is clipped to the bytes after `at`: with size 10 and at 7, at most 3 bytes.
        const auto len = std::min(d.size() - at, 1 + pick(16));
        // Copied out first, because inserting a vector's own range into itself is not allowed.
        std::vector<std::uint8_t> run(d.begin() + static_cast<std::ptrdiff_t>(at),
                                      d.begin() + static_cast<std::ptrdiff_t>(at + len));
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(pick(d.size() + 1)), run.begin(), run.end());
        break;
      }
      case 5: {  // splice with another corpus entry
        const auto& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        const auto at = pick(other.size());
        // Keeps a random prefix of d, from empty to whole, and then appends other's tail from
        // `at`.
        d.resize(std::min(d.size(), pick(d.size() + 1)));
        d.insert(d.end(), other.begin() + static_cast<std::ptrdiff_t>(at), other.end());
        break;
      }
      case 6: {  // a token that parsers care about
        const char* t = kInteresting[pick(std::size(kInteresting))];
        // At least one byte, so a token whose strlen is 0 still inserts its terminating zero byte.
        const auto len = std::max<std::size_t>(1, std::strlen(t));
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(pick(d.size() + 1)), t, t + len);
        break;
      }
      case 7:  // an interesting integer byte
        if (!d.empty()) d[pick(d.size())] = std::array<std::uint8_t, 6>{0, 1, 0x7f, 0x80, 0xfe, 0xff}[pick(6)];
        break;
    }
  }
  // Insertions and splices can grow the input past the limit.
  if (d.size() > max_len) d.resize(max_len);
}

}  // namespace

// The instrumented code calls this on entering each block. The return address identifies the
// calling block, and the driver itself is not instrumented, so it adds no edges.
extern "C" void __sanitizer_cov_trace_pc() {
  const auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++hits[(block ^ previous_block) % kMapSize];
  previous_block = block >> 1;
}

// Reproduces crashes when the first path is a file. Otherwise it loads the seeds and mutates
// corpus entries until the run or time limit is reached.
int main(int argc, char** argv) {
  double max_time = 60;
  long long max_runs = -1;
  std::size_t max_len = 65536;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) { return a.substr(std::strlen(flag)); };
    // rfind at position 0 is a prefix test. A value that does not parse makes stod, stoll or stoul
    // throw, which ends the program.
    if (a.rfind("-max_total_time=", 0) == 0) {
      max_time = std::stod(value("-max_total_time="));
    } else if (a.rfind("-runs=", 0) == 0) {
      max_runs = std::stoll(value("-runs="));
    } else if (a.rfind("-timeout=", 0) == 0) {
      timeout_seconds = static_cast<unsigned>(std::stoul(value("-timeout=")));
    } else if (a.rfind("-max_len=", 0) == 0) {
      max_len = std::stoul(value("-max_len="));
    } else if (a.rfind("-", 0) == 0) {
      // Flags of other fuzzing drivers are accepted and ignored.
    } else {
      paths.push_back(a);
    }
  }
  // Installed before the first input runs, so the first seed is covered too.
  __sanitizer_set_death_callback(on_death);
  ::signal(SIGALRM, on_alarm);

  // Only the first path decides the mode. Crash files then go to the current directory.
  if (!paths.empty() && std::filesystem::is_regular_file(paths[0])) {
    for (const auto& p : paths) {
      const auto data = read_file(p);
      run(data);
      std::fprintf(stderr, "driver: %s ran\n", p.c_str());
    }
    return 0;
  }

  const std::string corpus_dir = paths.empty() ? "." : paths[0];
  // Crash and timeout files go outside the corpus directory, so they never get loaded as seeds.
  crash_dir = corpus_dir + "/..";
  std::vector<std::vector<std::uint8_t>> corpus;
  for (const auto& dir : paths) {
    std::error_code ec;
    // With an error code, a missing directory yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      auto data = read_file(entry.path());
      if (data.size() > max_len) data.resize(max_len);
      // The first readable file is kept even if it adds no coverage. Seeds are not copied into the
      // corpus directory.
      if (run(data) || corpus.empty()) corpus.push_back(std::move(data));
    }
  }
  // An empty input serves as the only seed when no file was found.
  if (corpus.empty()) corpus.emplace_back();
  std::fprintf(stderr, "driver: %zu seeds kept\n", corpus.size());

  // Seeded from the device, so two sessions mutate differently.
  std::mt19937_64 rng(std::random_device{}());
  const auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  long long runs = 0;
  for (;; ++runs) {
    // The default of -1 means there is no run limit, so the 60-second default time limit ends the
    // loop.
    if (max_runs >= 0 && runs >= max_runs) break;
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - start).count() >= max_time) break;
    if (now - last_report > std::chrono::seconds(10)) {
      std::fprintf(stderr, "driver: %lld runs, corpus %zu\n", runs, corpus.size());
      last_report = now;
    }
    // A copy, so mutating it leaves the corpus entry untouched.
    auto input = corpus[rng() % corpus.size()];
    mutate(input, corpus, rng, max_len);
    if (run(input)) {
      // Written under its content hash, so the next session starts from it.
      save(corpus_dir, "", input);
      corpus.push_back(std::move(input));
    }
  }
  std::fprintf(stderr, "driver: done, %lld runs, corpus %zu, no crash\n", runs, corpus.size());
  return 0;
}
