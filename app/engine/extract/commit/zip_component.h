#pragma once

#include "archive_extractor.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace quillmere {

// `Zip1`: extracts one zip archive into a folder. Archives are read with libarchive; names, types and the
// layout of the archive are checked against our own reading of its central directory before anything is
// written; every file is written through the destination's descriptor. Each call uses its own handles,
// so separate instances may extract at the same time.
class ZipComponent : public ArchiveExtractor {
  public:
    ZipComponent();
    ~ZipComponent() override;
    struct Scratch;

    void setRecreateFolders(bool on) override { recreateFolders_ = on; }
    void setRestoreTimes(bool on) override { restoreTimes_ = on; }
    void setDestination(const std::string& folder) override { destination_ = folder; }
    void setArchivePath(const std::string& archive) override { archive_ = archive; }

    ArchiveOutcome extract(const ExtractionHooks& hooks) override;

  private:
    bool recreateFolders_ = false; // off until the caller turns it on, as the contract sets it
    bool restoreTimes_ = false;
    std::string destination_;
    std::string archive_;
    mode_t umask_;
    std::unique_ptr<Scratch> scratch_;
};

} // namespace quillmere
