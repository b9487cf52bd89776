// DOS times are local times: read the same as mktime reads them, each one, across the days on which the
// clocks change (run under a zone with daylight saving time by its own CTest test).
#include "extract/plan/central_directory.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace quillmere {
namespace {

std::uint32_t dos(int year, int month, int day, int hour, int minute, int second) {
    const auto date = static_cast<std::uint32_t>((year - 1980) << 9 | month << 5 | day);
    const auto time = static_cast<std::uint32_t>(hour << 11 | minute << 5 | second / 2);
    return date << 16 | time;
}

std::time_t expected(std::uint32_t stamp) {
    struct tm local {};
    local.tm_year = static_cast<int>((stamp >> 25) & 0x7F) + 80;
    local.tm_mon = static_cast<int>((stamp >> 21) & 0x0F) - 1;
    local.tm_mday = static_cast<int>((stamp >> 16) & 0x1F);
    local.tm_hour = static_cast<int>((stamp >> 11) & 0x1F);
    local.tm_min = static_cast<int>((stamp >> 5) & 0x3F);
    local.tm_sec = static_cast<int>(stamp & 0x1F) * 2;
    local.tm_isdst = -1;
    return mktime(&local);
}

TEST(DosTime, EveryEntryReadsAsMktimeReadsIt) {
    test::TempTree box;
    test::ZipBuilder zip;
    std::vector<std::uint32_t> stamps;
    // Both changes of 2025 in Europe (30 March, 26 October) and in North America (9 March, 2 November),
    // every seven minutes through the night; then the odd values a DOS field can hold.
    for (const auto& [month, day] : {std::pair{3, 30}, std::pair{10, 26}, std::pair{3, 9}, std::pair{11, 2}})
        for (int minutes = 0; minutes < 6 * 60; minutes += 7)
            stamps.push_back(dos(2025, month, day, minutes / 60, minutes % 60, (minutes * 13) % 60));
    stamps.push_back(dos(2025, 6, 15, 12, 63, 62)); // minute 63 and second 62 overflow into the next hour
    stamps.push_back(dos(1980, 1, 1, 0, 0, 0));
    stamps.push_back(dos(2107, 12, 31, 23, 59, 58));
    for (std::size_t i = 0; i < stamps.size(); ++i)
        zip.add({.name = std::to_string(i) + ".txt", .data = "x", .mtimeDos = stamps[i]});
    const std::string path = box.path("times.zip");
    zip.writeTo(path);
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    ArchiveFile file;
    file.add(fd, static_cast<std::uint64_t>(st.st_size));
    const ZipDirectory directory = readCentralDirectory(file);
    ASSERT_EQ(directory.entries.size(), stamps.size());
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const std::time_t want = expected(stamps[i]);
        ASSERT_TRUE(directory.entries[i].hasModificationTime);
        EXPECT_EQ(directory.entries[i].modificationTime, want)
            << "entry " << i << ", stamp " << std::hex << stamps[i];
    }
}

} // namespace
} // namespace quillmere
