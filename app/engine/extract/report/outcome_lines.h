#pragma once

#include "archive_outcome.h"

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// The lines the report gives an archive below its path, in order: the folder of its own it went into,
// its reason as a whole, "  ENTRY: REASON" for each problem, "  ENTRY → NEW NAME" for each rename, then
// the notes. Every line escaped as escapeForReport does. Nothing for an ok archive without notes.
void forEachOutcomeLine(const ArchiveOutcome& outcome,
                        const std::function<void(std::string_view line)>& visit);

// An archive as the command line prints it when it is done: "STATUS\tPATH" and the lines above, each
// ended by a newline.
std::string outcomeText(const std::string& archivePath, const ArchiveOutcome& outcome);

} // namespace quillmere
