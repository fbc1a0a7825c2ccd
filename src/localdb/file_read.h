// Reading `files` rows into FileRow, shared by the files of this unit only.
#pragma once
#include <string>
#include <vector>

#include "localdb/rows.h"
#include "localdb/stmt.h"

namespace mw::localdb {

// Every column of `files`, in the order read_file_row expects.
extern const char* const kFileCols;

FileRow read_file_row(const Stmt& s);
std::vector<FileRow> read_file_rows(Stmt& s);
// "SELECT <every column> FROM files " followed by `rest`.
std::string select_files(const char* rest);

}  // namespace mw::localdb
