// Replay driver for fuzz targets in the normal build: runs every file of the
// given corpus folders (or files), then a fixed number of deterministic
// mutations of each (bit flips, truncations, byte insertions), so the target's
// parser meets malformed input in every test run without libFuzzer. Each seed
// gets 200 mutations; a large corpus shares a budget of 1000 (at least 10 a
// seed), so the test stays short as the corpus grows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void runOne(const std::vector<uint8_t>& v) {
    // Copy into an exact-size heap block so out-of-bounds reads are caught by ASan.
    std::vector<uint8_t> copy(v);
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

void mutate(const std::vector<uint8_t>& seed, uint32_t rounds) {
    uint32_t state = 0x12345678u ^ static_cast<uint32_t>(seed.size());
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (uint32_t r = 0; r < rounds; ++r) {
        std::vector<uint8_t> v = seed;
        uint32_t kind = next() % 4;
        if (v.empty() || kind == 3) {
            v.insert(v.begin() + (v.empty() ? 0 : next() % v.size()), static_cast<uint8_t>(next()));
        } else if (kind == 0) {
            v[next() % v.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
        } else if (kind == 1) {
            v.resize(next() % v.size());
        } else {
            v[next() % v.size()] = static_cast<uint8_t>(next());
        }
        runOne(v);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else if (std::filesystem::exists(p)) {
            files.push_back(p);
        }
    }
    std::sort(files.begin(), files.end());
    const uint32_t rounds =
        files.empty() ? 0 : std::clamp<uint32_t>(static_cast<uint32_t>(1000 / files.size()), 10, 200);
    runOne({});
    for (const auto& f : files) {
        auto seed = readAll(f);
        runOne(seed);
        mutate(seed, rounds);
    }
    std::printf("replayed %zu seed(s) with %u mutations each\n", files.size(), rounds);
    return 0;
}
