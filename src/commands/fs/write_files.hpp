// write_files_atomic: several files of one project written in one call, each atomically. A page
// that saves many small records at once (a run's chunk results) would otherwise pay one bridge
// round trip per file, and its syncs would wait for each other's answers instead of overlapping.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi::fs {

// One entry per path, in the order given: {path} once the file is durably in place, or
// {path, error}. Each file is written as write_file_atomic writes one (temporary file, sync,
// rename, folder sync), so a failed entry leaves its old file as it was. A path outside the
// project, or one with "." or ".." segments, is refused in its own entry; only a bad project
// folder, unequal lists or too many paths fail the call. Entries are written side by side.
//
// `copies`, when not null, has one entry per path: null (the entry's contents are written) or
// {source, offset, length, sha256, replace?}: the file becomes the bytes [offset, offset+length)
// of `source` — a file of the project, read as it really is — with the literal replacements
// [[from, to], ...] made left to right (at each place the first pair that matches), and the
// entry's contents are not used. A page that read a file and would send most of it back, only
// relabelled, lets the back end copy it instead. The range must still have the digest `sha256`
// (lower-case hex) the page saw, else the entry fails and its old file stays. What the
// replacements produce is bounded: the entries with replacements together make at most 64 MiB;
// past that the whole call is refused with a message naming the entry, and nothing is written.
nlohmann::json write_files_atomic(const std::string& project_path, const std::vector<std::string>& paths,
                                  const std::vector<std::string>& contents,
                                  const nlohmann::json& copies = nullptr);

}  // namespace kavi::fs
