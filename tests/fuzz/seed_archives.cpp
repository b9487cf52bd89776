#include "seed_archives.h"

#include "support/zip_builder.h"

namespace quillmere::test {

std::vector<std::pair<std::string, std::string>> seedArchives() {
    std::vector<std::pair<std::string, std::string>> seeds;
    auto add = [&](const char* name, const ZipBuilder& zip) { seeds.emplace_back(name, zip.bytes()); };
    add("plain", ZipBuilder().folder("docs/").file("docs/a.txt", "alpha").file("b.txt", "beta"));
    add("deflate", ZipBuilder().add({.name = "d/big.txt", .data = std::string(3000, 'x'), .deflate = true}));
    add("zip64", ZipBuilder()
                     .add({.name = "z/a.txt", .data = "zip64 sizes", .zip64 = true})
                     .add({.name = "z/b.txt", .data = std::string(300, 'b'), .deflate = true, .zip64 = true})
                     .zip64End());
    add("names", ZipBuilder()
                     .add({.name = "cp437-\x82t\x82.txt", .data = "1", .madeBy = 0})
                     .add({.name = "flag-\xc3\xa9.txt", .data = "2", .flags = 0x0800})
                     .add({.name = "legacy-\x94.txt", .data = "3", .unicodePath = "field-\xc3\xb6.txt"}));
    add("hostile", ZipBuilder()
                       .file("../escape.txt", "x")
                       .file("/abs/file.txt", "y")
                       .file("C:\\win\\file.txt", "z")
                       .add({.name = "link", .data = "/etc/passwd", .unixMode = 0120777})
                       .add({.name = "fifo", .data = "", .unixMode = 010644})
                       .add({.name = "same.txt", .data = "local", .localName = "other.txt"}));
    add("overlap",
        ZipBuilder()
            .add({.name = "one.bin", .data = std::string(100, 'o'), .deflate = true})
            .add({.name = "two.bin", .data = std::string(100, 'o'), .deflate = true, .shareDataWith = 0}));
    add("clashes",
        ZipBuilder().file("x", "file").file("x/y.txt", "in folder").file("n.txt", "1").file("n.txt", "2"));
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "a/";
    add("deep", ZipBuilder().file(deep + "f", "deep"));
    // One entry of each method we read, under each cipher; the AES-128 seed keeps its CRC (AE-1), and one
    // of its entries has a password of its own.
    const std::string text = "encrypted text, encrypted text, and more encrypted text\n";
    for (const auto& [name, cipher] :
         {std::pair{"zipcrypto", ZipBuilder::Cipher::ZipCrypto},
          std::pair{"aes128", ZipBuilder::Cipher::Aes128}, std::pair{"aes256", ZipBuilder::Cipher::Aes256}}) {
        ZipBuilder zip;
        for (const std::uint16_t method : std::initializer_list<std::uint16_t>{0, 8, 12, 14, 95})
            zip.add({.name = std::to_string(method) + ".txt",
                     .data = text + std::to_string(method),
                     .deflate = method == 8,
                     .method = method,
                     .compress = method > 8,
                     .cipher = cipher,
                     .password = kFuzzPassword,
                     .aesVersion = cipher == ZipBuilder::Cipher::Aes128 ? 1 : 2});
        zip.add({.name = "other.txt",
                 .data = text,
                 .deflate = true,
                 .cipher = cipher,
                 .password = "another password"});
        add(name, zip);
    }
    ZipBuilder::Entry timed{.name = "timed.txt", .data = text, .deflate = true, .flags = 0x0008};
    timed.cipher = ZipBuilder::Cipher::ZipCrypto;
    timed.password = kFuzzPassword;
    add("zipcrypto-time-check", ZipBuilder().add(timed).file("plain.txt", "p"));
    return seeds;
}

} // namespace quillmere::test
