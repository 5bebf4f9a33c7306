// Zip archives built in memory, for the alert probe: CRC-32, a small raw
// DEFLATE encoder and the archive's headers. Only for the clamd folder's own
// sources; nothing here reads an archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vs::clamd::internal {

// Returns the CRC-32 (the zip and gzip polynomial) of `data`.
std::uint32_t Crc32(std::string_view data);

// Returns `data` as one raw DEFLATE block (RFC 1951) with the fixed Huffman
// codes: greedy LZ77 matches over a 32 KiB window, found through a hash of
// three bytes. Repetitive input shrinks well; nothing else is tuned.
std::string Deflate(std::string_view data);

// One member of an archive.
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;  // deflated, else stored
};

// Returns a zip archive (no zip64, so at most 65535 members of under 4 GiB)
// holding `entries` in order, with a fixed time stamp.
std::string ZipArchive(const std::vector<ZipEntry>& entries);

}  // namespace vs::clamd::internal
