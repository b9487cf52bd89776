#pragma once

#include "extract/commit/zip_component.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillmere::test {

// A sandbox with an archive folder, a destination and a sentinel beside it. outside() is everything in
// the sandbox but the destination, so a test can check that nothing appeared or changed there.
class ExtractionTest : public ::testing::Test {
  protected:
    ExtractionTest() {
        box.make({"archives/", "dest/", "sentinel/keep.txt"});
        before = outside();
    }

    std::string archive(const std::string& name, const ZipBuilder& contents) const {
        const std::string path = box.path("archives/" + name);
        contents.writeTo(path);
        return path;
    }

    ArchiveOutcome extract(const std::string& archivePath, const ExtractionHooks& hooks = {}) {
        engine.setRecreateFolders(true);
        engine.setRestoreTimes(true);
        engine.setDestination(dest());
        engine.setArchivePath(archivePath);
        return engine.extract(hooks);
    }

    std::string dest() const { return box.path("dest"); }
    std::map<std::string, std::string> destTree() const { return snapshot(dest()); }

    std::map<std::string, std::string> outside() const {
        std::map<std::string, std::string> items = snapshot(box.root());
        std::erase_if(items, [](const auto& item) {
            return item.first == "dest" || item.first.rfind("dest/", 0) == 0 ||
                   item.first.rfind("archives/", 0) == 0;
        });
        return items;
    }

    // Nothing outside the destination, and no temporary file left inside it.
    void expectConfined() const {
        EXPECT_EQ(outside(), before);
        for (const auto& [path, what] : destTree())
            EXPECT_EQ(path.find(".qmu-"), std::string::npos) << "temporary file left: " << path;
    }

    TempTree box;
    ZipComponent engine;
    std::map<std::string, std::string> before;
};

} // namespace quillmere::test
