#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// Calls visit for each line of a report in order until it returns false.
using ReportLineVisitor = std::function<bool(std::string_view line)>;
using ReportLineSource = std::function<void(const ReportLineVisitor& visit)>;

// Writes every line of the report to path as a text file, one a line, and brings it onto the disk. The new
// file is written whole first, unnamed (or, without unnamed files, under a temporary name beside it) and
// takes the name only then, so a save that fails leaves an earlier file there as it was; a file replaced
// keeps its permissions, and a symbolic link at path is followed (its target is replaced, the link stays).
// Returns an empty string, or "Cannot write "PATH": REASON". useUnnamedFiles false takes the way of file
// systems without unnamed files (for tests).
std::string saveReportFile(const std::string& path, const ReportLineSource& lines,
                           bool useUnnamedFiles = true);

} // namespace quillmere
