#include "outcome_lines.h"

#include "batch_report.h"

namespace quillmere {

void forEachOutcomeLine(const ArchiveOutcome& outcome,
                        const std::function<void(std::string_view line)>& visit) {
    if (!outcome.ownFolder.empty())
        visit("  extracted into " + escapeForReport(outcome.ownFolder));
    if (!outcome.archiveReason.empty())
        visit("  " + escapeForReport(outcome.archiveReason));
    for (const EntryProblem& problem : outcome.problems)
        visit("  " + escapeForReport(problem.entry) + ": " + escapeForReport(problem.reason));
    for (const EntryRename& rename : outcome.renames)
        visit("  " + escapeForReport(rename.entry) + " \u2192 " + escapeForReport(rename.writtenAs));
    if (!outcome.namesReadAs.empty())
        visit("  names read as " + escapeForReport(outcome.namesReadAs));
    if (outcome.leftoversRemoved > 0)
        visit("  removed " +
              countOf(outcome.leftoversRemoved, "leftover temporary file", "leftover temporary files"));
}

std::string outcomeText(const std::string& archivePath, const ArchiveOutcome& outcome) {
    std::string text = statusWord(outcome.status);
    text += '\t';
    text += escapeForReport(archivePath);
    text += '\n';
    forEachOutcomeLine(outcome, [&](std::string_view line) {
        text.append(line);
        text += '\n';
    });
    return text;
}

} // namespace quillmere
