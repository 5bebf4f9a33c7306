/*
 * Builds both report blocks on one shared file line, which brings the blank line and the escaped
 * path, so neither block prints a raw name.
 */
#include "output/report.h"

#include "output/report_escape.h"

namespace vs::output {

namespace {

std::string fileLine(const std::string& file) { return "\nFile/Dir: " + EscapeForReport(file) + " \n"; }

}  // namespace

std::string ReportText(const std::string& file, std::int64_t infected) {
  return fileLine(file) + "  Infected files: " + std::to_string(infected) + "\n";
}

std::string IncompleteText(const std::string& file, const std::string& why) {
  return fileLine(file) + "  Not scanned completely: " + why + "\n";
}

}  // namespace vs::output
