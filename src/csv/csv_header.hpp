#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/text_layout.hpp"
#include "output/block_sink.hpp"
#include "plan/column_plan.hpp"
#include "states/column_states.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

// The header lines the format asks for: all six (source, start and end times,
// then units, channel numbers and names of the plan's columns), the names
// alone, or none. The source is "file NAME", or "files A, B, C" for a merged
// series (merged_files not empty). With states, each stated column is
// followed by its label column "NAME state", of no units and no channel.
void write_csv_header(block_sink& sink, const std::string& input_file, const wod_header& header,
                      const column_plan& plan, const csv_format& format = {},
                      const std::vector<std::string>& merged_files = {},
                      const column_states* states = nullptr);

}  // namespace kalvero
