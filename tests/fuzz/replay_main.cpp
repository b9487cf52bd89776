// Runs the fuzz target over saved inputs without libFuzzer: the built-in seeds, then every file in the
// folders or files named on the command line. With --write-seeds DIR it writes the built-in seeds there.
#include "seed_archives.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::uintmax_t kMaxInput = 1 << 20; // larger corpus files are benchmarks, not fuzz seeds

void run(const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--write-seeds") {
        std::filesystem::create_directories(args[1]);
        for (const auto& [name, bytes] : quillmere::test::seedArchives())
            std::ofstream(std::filesystem::path(args[1]) / (name + ".zip"), std::ios::binary) << bytes;
        return 0;
    }
    std::size_t count = 0;
    for (const auto& [name, bytes] : quillmere::test::seedArchives()) {
        run(bytes);
        ++count;
    }
    for (const std::string& arg : args) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg)) {
            for (const auto& item : std::filesystem::recursive_directory_iterator(arg))
                if (item.is_regular_file() && item.file_size() <= kMaxInput)
                    files.push_back(item.path());
        } else if (std::filesystem::is_regular_file(arg)) {
            files.push_back(arg);
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            run(readAll(file));
            ++count;
        }
    }
    std::printf("%zu inputs replayed, no promise broken\n", count);
    return 0;
}
