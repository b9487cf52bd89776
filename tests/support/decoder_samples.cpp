#include "decoder_samples.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace quillmere::test {

std::string logText(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    static const char* const words[] = {
        "GET",     "POST",    "/index.html", "/api/v1/items", "200",   "404",  "user",
        "session", "timeout", "ok",          "retry",         "cache", "miss", "hit"};
    std::string text;
    for (std::uint64_t line = 0; text.size() < size; ++line) {
        text += "2026-12-19 09:" + std::to_string(line % 60) + ":" + std::to_string(random() % 60) + " ";
        for (int w = 0; w < 6; ++w)
            text += std::string(words[random() % 14]) + " ";
        text += std::to_string(random() % 100000) + "\n";
    }
    text.resize(size);
    return text;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

RangeFile::RangeFile(const TempTree& tree, const std::string& bytes, const std::string& name) {
    tree.write(name, bytes);
    const int fd = ::open(tree.path(name).c_str(), O_RDONLY | O_CLOEXEC);
    file_.add(fd, bytes.size());
    size_ = bytes.size();
}

Drained drain(EntryData& data) {
    Drained outcome;
    for (;;) {
        const char* block = nullptr;
        std::size_t size = 0;
        const EntryData::Read r = data.next(block, size);
        if (r == EntryData::Read::Failed) {
            EXPECT_FALSE(data.failure.empty());
            return outcome;
        }
        if (r == EntryData::Read::End) {
            outcome.ok = true;
            return outcome;
        }
        outcome.data.append(block, size);
    }
}

} // namespace quillmere::test
