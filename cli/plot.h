// Draws a record as a PNG with matplotlib, run as a separate Python process on a CSV file.
#pragma once

#include <string>

namespace vesk_cli {

// Plots the CSV at `csvPath` (either layout of recorder.h) into `pngPath`; `title` heads it.
// False with `error` set when Python or matplotlib is missing or the plot fails.
bool plotCsv(const std::string& csvPath, const std::string& pngPath, const std::string& title,
             std::string& error);

}  // namespace vesk_cli
