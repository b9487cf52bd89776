// Each archive's unflagged names are read in one code page, chosen from all of its names (this suite runs
// again under LC_ALL=C and C.UTF-8: the choice must not depend on the locale).
#include "extract/plan/name_encoding.h"
#include "extract/report/batch_report.h"
#include "support/extraction_fixture.h"

#include <unicode/ucnv.h>

#include <algorithm>

namespace quillmere {
namespace {

using test::ZipBuilder;

// name (UTF-8) in the code page's bytes, as a Windows or DOS tool of that country writes it.
std::string encodeAs(const char* converter, const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(utf8.size() * 4 + 8, '\0');
    const int32_t n = ucnv_convert(converter, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                   utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << converter << ": " << utf8;
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

struct CodePageCase {
    const char* label;
    const char* converter;          // how the archive's names are written
    const char* readAs;             // the report's note, or "" for none (CP437, UTF-8)
    std::vector<std::string> names; // as they must come out (a trailing "/" for a folder entry)
    bool backslashes = false;       // stored with "\\" between folders, as some Windows tools write them
};

void PrintTo(const CodePageCase& c, std::ostream* out) {
    *out << c.label;
}

class EntryNamesCodePages : public test::ExtractionTest,
                            public ::testing::WithParamInterface<CodePageCase> {};

// Each file's expected path and its folders, as the destination must hold them.
std::map<std::string, std::string> expectedTree(const std::vector<std::string>& names) {
    std::map<std::string, std::string> tree;
    for (const std::string& name : names) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            tree[name.substr(0, slash)] = "dir";
        if (name.back() != '/')
            tree[name] = "contents of " + name;
    }
    return tree;
}

TEST_P(EntryNamesCodePages, NamesComeOutInTheArchivesCodePage) {
    const CodePageCase& c = GetParam();
    ZipBuilder zip;
    for (const std::string& name : c.names) {
        const bool folder = name.back() == '/';
        // A DOS host, no UTF-8 flag.
        std::string stored = name;
        if (c.backslashes)
            std::replace(stored.begin(), stored.end(), '/', '\\');
        stored = encodeAs(c.converter, stored);
        zip.add({.name = stored, .data = folder ? "" : "contents of " + name, .madeBy = 0, .unixMode = 0});
    }
    const std::string path = archive(std::string(c.label) + ".zip", zip);
    const ArchiveOutcome outcome = extract(path);
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    EXPECT_EQ(destTree(), expectedTree(c.names));
    EXPECT_EQ(outcome.namesReadAs, c.readAs);

    BatchReport report;
    report.add(path, outcome);
    const std::string note = std::string("  names read as ") + c.readAs + "\n";
    if (*c.readAs)
        EXPECT_NE(report.text().find(note), std::string::npos) << report.text();
    else
        EXPECT_EQ(report.text().find("names read as"), std::string::npos) << report.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryNamesCodePages,
    ::testing::Values(
        CodePageCase{
            "ascii", "ibm-437", "", {"readme.txt", "docs/guide.md", "src/main.c", "LICENSE", "a b/c d.txt"}},
        CodePageCase{
            "utf8_without_flag",
            "UTF-8",
            "",
            {"Übersicht/Änderungen.txt", "документы/отчёт.txt", "写真/旅行.jpg", "café.txt", "notes.txt"}},
        CodePageCase{"cp437_western",
                     "ibm-437",
                     "",
                     {"Übersicht/Änderungen.txt", "café crème.txt", "Größe.doc", "Bücher/März.pdf",
                      "Straße.txt", "naïve résumé.txt"}},
        CodePageCase{"cp850_portuguese",
                     "ibm-850",
                     "CP850",
                     {"São Paulo/Relatório.txt", "Informações.doc", "Lição.txt", "Canção.mp3", "Coração.txt",
                      "Ações/Não.txt"}},
        CodePageCase{"cp852_czech_polish",
                     "ibm-852",
                     "CP852",
                     {"Účetnictví/přehled.txt", "Příliš žluťoučký kůň.txt", "Łódź/Kraków.doc",
                      "Zażółć gęślą.txt", "Poznámky.txt"}},
        CodePageCase{
            "cp866_russian",
            "ibm-866",
            "CP866",
            {"Документы/Отчёт.txt", "Привет мир.txt", "Счета.xls", "Фотографии/Москва.jpg", "Письмо.doc"}},
        CodePageCase{"windows1250_czech_polish",
                     "windows-1250",
                     "Windows-1250",
                     {"Účetnictví/přehled.txt", "Příliš žluťoučký kůň.txt", "Łódź/Kraków.doc",
                      "Zażółć gęślą.txt", "Poznámky.txt"}},
        CodePageCase{
            "windows1251_russian",
            "windows-1251",
            "Windows-1251",
            {"Документы/Отчёт.txt", "Привет мир.txt", "Счета.xls", "Фотографии/Москва.jpg", "Письмо.doc"}},
        CodePageCase{"windows1252_western",
                     "windows-1252",
                     "Windows-1252",
                     {"España/Año nuevo.doc", "café crème.txt", "Garçon.txt", "Mañana.txt", "Français.pdf",
                      "Übersicht/Änderungen.txt"}},
        CodePageCase{
            "koi8r_russian",
            "KOI8-R",
            "KOI8-R",
            {"Документы/Отчёт.txt", "Привет мир.txt", "Счета.xls", "Фотографии/Москва.jpg", "Письмо.doc"}},
        CodePageCase{"shift_jis",
                     "cp932",
                     "Shift_JIS",
                     {"表計算/売上一覧表.txt", "写真/旅行.jpg", "ドキュメント/報告書.doc", "会議資料.pdf",
                      "新しいフォルダー/メモ.txt"}},
        // Trail bytes 0x5C ("\") in folder and file names: 表 is 95 5C, ソ 83 5C, 能 94 5C.
        CodePageCase{
            "shift_jis_backslash_trail_bytes",
            "cp932",
            "Shift_JIS",
            {"表だよ/", "表だよ/漢字.txt", "表だよ/一覧表.txt", "一覧表.txt", "ソフト/能力表", "予定表.txt"},
            true},
        CodePageCase{
            "gbk",
            "GBK",
            "GBK",
            {"文件/报告.doc", "照片/旅行.jpg", "会议记录.txt", "财务报表.xls", "新建文件夹/说明.txt"}},
        CodePageCase{"big5",
                     "windows-950",
                     "Big5",
                     {"文件/報告.doc", "照片/旅遊.jpg", "會議記錄.txt", "財務報表.xls", "新資料夾/說明.txt"}},
        CodePageCase{"euc_kr",
                     "EUC-KR",
                     "EUC-KR",
                     {"문서/보고서.doc", "사진/여행.jpg", "회의록.txt", "재무제표.xls", "새 폴더/설명.txt"}},
        CodePageCase{"euc_jp",
                     "EUC-JP",
                     "EUC-JP",
                     {"資料/報告書.txt", "写真/旅行.jpg", "ドキュメント/メモ.txt", "会議の議事録.doc",
                      "日本語のファイル.txt"}},
        // "résumé" in Windows-1252: two non-ASCII bytes say too little to leave the format's own code page.
        CodePageCase{"too_few_high_bytes", "ibm-437", "", {"rΘsumΘ.txt", "notes.txt", "docs/readme.md"}}),
    [](const auto& row) { return std::string(row.param.label); });

class EntryNamesImposed : public test::ExtractionTest {};

// An imposed encoding wins over the archive's own choice; an unknown one is refused before any run.
TEST_F(EntryNamesImposed, TheImposedCodePageReadsEveryUnflaggedName) {
    ZipBuilder zip;
    zip.add({.name = encodeAs("ibm-866", "Привет.txt"), .data = "1", .madeBy = 0});
    zip.add({.name = encodeAs("ibm-866", "Письмо.doc"), .data = "2", .madeBy = 0});
    zip.add({.name = "flagged-\xc3\xa9.txt", .data = "3", .flags = 0x0800});
    ExtractionHooks hooks;
    hooks.nameEncoding = namedEncoding("866");
    ASSERT_TRUE(hooks.nameEncoding);
    EXPECT_EQ(hooks.nameEncoding->name, "CP866");
    ArchiveOutcome outcome = extract(archive("imposed.zip", zip), hooks);
    EXPECT_EQ(outcome.namesReadAs, "CP866");
    EXPECT_EQ(destTree(), (std::map<std::string, std::string>{
                              {"Привет.txt", "1"}, {"Письмо.doc", "2"}, {"flagged-\xc3\xa9.txt", "3"}}));

    // Read as Windows-1251 instead, the same bytes give other (wrong, but asked for) names.
    hooks.nameEncoding = namedEncoding("windows-1251");
    ASSERT_TRUE(hooks.nameEncoding);
    outcome = extract(archive("imposed.zip", zip), hooks);
    EXPECT_EQ(outcome.namesReadAs, "Windows-1251");
    EXPECT_EQ(destTree().count("ЏаЁўҐв.txt"), 1u);

    // ICU's own names and aliases are accepted too; nonsense is not.
    EXPECT_TRUE(namedEncoding("ISO-8859-7"));
    EXPECT_EQ(namedEncoding("sjis")->name, "Shift_JIS");
    EXPECT_EQ(namedEncoding("UTF-8")->name, "UTF-8");
    EXPECT_FALSE(namedEncoding("no-such-code-page"));
}

} // namespace
} // namespace quillmere
