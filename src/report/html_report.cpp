/*
 * Builds one HTML page, with its chart library inlined, out of a record file's summary, charts and
 * limit events. load_chart_library reads the library's script and style, report_interval chooses
 * how many seconds one chart point covers, and html_report appends the page to a single string
 * from top to bottom. Small helpers fit each text to the place it lands in: html for markup,
 * js_string and the number writers for the data script. Chart numbers are made column by column on
 * shared threads, then joined in column order. Nothing is kept between calls, and limits show up
 * only when html_report is given a checked argument.
 */
#include "report/html_report.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "format/fixed_format.hpp"
#include "format/time_text.hpp"
#include "pipeline/record_pipeline.hpp"

namespace kalvero {

namespace {

// Copies the file's bytes through its stream buffer, unchanged because of the binary mode. An
// empty file gives an empty string: the insertion that found nothing marks text as failed, while
// the check below looks at file.
std::string read_whole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // A file that could not be opened has its fail bit set without end of file, which is the state
  // caught here.
  if (!file.good() && !file.eof()) {
    // Keeps the error number the failed open left behind, and puts EIO where there is none, so
    // that the exception is never built while errno is zero.
    errno = errno != 0 ? errno : EIO;
    throw file_failure(
        path, "Error reading the chart library %s (Debian: libjs-dygraphs): ", path.c_str());
  }
  return text.str();
}

// Text in HTML: the five characters that mean markup, escaped.
std::string html(const std::string& text) {
  // Works character by character into a new string, so the ampersand of an escape just written is
  // not escaped again. The quotes are covered too, which lets the result stand in an attribute
  // value as well as between tags.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script it stands in.
std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be -61, fall
    // below 0x20 and be written as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '<') {
      // With each < written as an escape, neither a closing script tag nor the start of an HTML
      // comment can appear in the literal, yet JavaScript still reads the same character.
      out += "\\u003c";
    } else if (byte < 0x20) {
      out += format_message("\\u%04x", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A value for the charts, in the fewest digits that read back as the same
// double (to_chars, not printf: a page holds a quarter of a million), null
// where there is no number.
void append_js_number(std::string& page, double value) {
  // to_chars would write inf or nan, which JavaScript reads as unknown names, and the whole data
  // script would stop there.
  if (!std::isfinite(value)) {
    page += "null";
    return;
  }
  // The longest shortest-form double takes 24 characters (sign, 17 digits, point and a
  // four-character exponent after the e), so the result of to_chars needs no error check.
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  page.append(text, end.ptr);
}

// How a column's chart numbers are written: with as many decimals as make a
// step at most a hundred-thousandth of what its chart spans (far below a
// pixel; the page a third the size), or, where the scaled values would
// not be whole numbers exactly, as the doubles they are.
struct chart_numbers {
  // The defaults mean full doubles, so an empty initializer is the fallback answer. When fixed is
  // true, scale is ten to the power of decimals, and the two must be changed together.
  bool fixed = false;
  int decimals = 0;
  double scale = 1;
};

// Takes the column's span from the minima and maxima of its samples and derives one format for all
// its numbers. Returns the default, full doubles, wherever fixed decimals would not work.
chart_numbers chart_numbers_for(const std::vector<interval_sample>& samples, std::size_t column) {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (const interval_sample& sample : samples) {
    // The running value stands first in min and max on purpose: a NaN cell then compares false and
    // is passed over instead of replacing it.
    low = std::min(low, sample.cells[column].min);
    high = std::max(high, sample.cells[column].max);
  }
  // Covers a column without samples (low is still infinity), infinite cells and a flat column,
  // whose zero span has no usable logarithm.
  if (!std::isfinite(low) || !std::isfinite(high) || !(high > low)) {
    return {};
  }
  // A span of 20 allows a step of 0.0002; minus its log10 is about 3.7, rounded up to 4 decimals,
  // so the step is 0.0001. A span of 5000000 allows a step of 50 and gives -1, which is raised to
  // 0 decimals.
  const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10((high - low) * 1e-5))));
  if (decimals > 18) {
    return {};
  }
  const double scale = std::pow(10.0, decimals);
  // Below 2 to the 53rd a double holds every whole number exactly, and llround's result is well
  // inside a long long.
  if (std::max(std::fabs(low), std::fabs(high)) * scale >= 0x1p53) {
    return {};
  }
  return {true, decimals, scale};
}

// Writes the value as a scaled whole number, digits from the right into the end of a buffer. With
// 4 decimals, -0.05 becomes -500: the first loop writes 0500, then come the point, a 0 and the
// minus, giving -0.0500.
void append_chart_number(std::string& page, double value, const chart_numbers& how) {
  if (!how.fixed || !std::isfinite(value)) {
    append_js_number(page, value);
    return;
  }
  const long long scaled = std::llround(value * how.scale);
  // The negation is done in unsigned arithmetic, where it is defined for every long long, the most
  // negative one included.
  unsigned long long magnitude = scaled < 0 ? 0ULL - static_cast<unsigned long long>(scaled)
                                            : static_cast<unsigned long long>(scaled);
  char text[48];
  char* end = text + sizeof text;
  char* at = end;
  for (int d = 0; d < how.decimals; ++d) {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  if (how.decimals > 0) {
    *--at = '.';
  }
  // A do loop, so that a value below one still gets its zero before the point. The sign follows
  // the rounded number, so a tiny negative value that rounds to zero is written without a minus.
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (scaled < 0) {
    *--at = '-';
  }
  page.append(at, end);
}

// One column's [low, mean, high] an interval.
std::string chart_rows_of(const std::vector<interval_sample>& samples, std::size_t column) {
  std::string text;
  // 26 bytes a number cover a whole row: three numbers of at most 24 characters plus five for
  // brackets and commas make 77 of the 78 reserved.
  text.reserve(samples.size() * 3 * 26);
  const chart_numbers how = chart_numbers_for(samples, column);
  // The rows carry no times: row i belongs to samples[i], and the page pairs them with its times
  // array by index, so no sample may be left out here.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const interval_sample& sample = samples[i];
    const sample_cell& cell = sample.cells[column];
    text += i == 0 ? "[" : ",[";
    append_chart_number(text, cell.min, how);
    text += ',';
    append_chart_number(text, cell_mean(cell, sample.records), how);
    text += ',';
    append_chart_number(text, cell.max, how);
    text += ']';
  }
  return text;
}

// Every column's rows, the columns shared out among threads (the page's
// numbers are most of its making).
std::vector<std::string> chart_rows(const std::vector<interval_sample>& samples,
                                    std::size_t columns, std::size_t threads) {
  std::vector<std::string> rows(columns);
  // rows has its full size before the threads start and each call writes only its own element, so
  // no lock is needed. The lambda refers to locals of this function, so the work has to be
  // finished when share_out returns.
  share_out(columns, threads, [&](std::size_t c) { rows[c] = chart_rows_of(samples, c); });
  return rows;
}

// The formatter's return value marks where the text ends, so the buffer needs no terminating zero.
// The same holds for the two functions below.
std::string iso(std::int64_t t) {
  char text[24];
  return std::string(text, format_iso_time(text, t));
}

std::string fixed6(double value) {
  char text[max_fixed6_length + 16];
  return std::string(text, format_fixed6(text, value));
}

// Formats a raw count the way the column's records are formatted. The plan's column index goes
// through formatter.columns first, as formats has an order of its own.
std::string value_text(const value_formatter& formatter, std::size_t column, std::uint16_t count) {
  char text[max_fixed6_length + 16];
  const channel_format& format = formatter.formats[formatter.columns[column]];
  return std::string(text, format_directly(format, text, count));
}

// A script inlined into the page must not hold the text that ends it.
std::string inline_script(std::string script) {
  // Puts a backslash between the < and the slash, which a JavaScript string or regular expression
  // reads as the same slash. Stepping on by two moves the search past the < just handled.
  for (std::size_t at = 0; (at = script.find("</script", at)) != std::string::npos; at += 2) {
    script.replace(at, 2, "<\\/");
  }
  return script;
}

}  // namespace

chart_library load_chart_library(const std::string& script_file, const std::string& style_file) {
  return {read_whole(script_file), read_whole(style_file)};
}

// Gives the seconds one chart point should cover, so that the span fits in at most about 2000
// points. The result is at least 1 and, for a nonzero record interval, a multiple of it.
std::int64_t report_interval(const accepted_input& input, const time_window& window,
                             const record_range& range) {
  std::int64_t first = input.header.start_time;
  std::int64_t last = input.header.end_time;
  // A known row count allows the exact first and last stamps to be used. With zero rows there are
  // no stamps to take, and the header's times stay.
  if (const long long records = range.known_rows; records >= 0) {
    const auto read = static_cast<std::uint64_t>(records);
    const record_stamps stamps = range_stamps(range, input.header.interval);
    if (read > 0) {
      first = stamps.first;
      last = stamps.last;
    }
  } else {
    // With the row count unknown (negative), the header's span is cut to the window. A window that
    // misses the file leaves last before first, which the next step turns into a span of 1.
    first = std::max<std::int64_t>(first, window.begin);
    last = std::min<std::int64_t>(last, window.end);
  }
  // Both end seconds count, hence the one added. A span of 86400 gives every = 88397 / 1998 = 44;
  // with records 10 s apart that is rounded up to 50.
  const std::int64_t span = std::max<std::int64_t>(0, last - first) + 1;
  // Aligned intervals of every seconds cut a span into at most span/every + 2.
  const std::int64_t every = std::max<std::int64_t>(1, (span + 1997) / 1998);
  // Never finer than the records: a whole number of their intervals, so that
  // each point holds as many records.
  const std::int64_t interval = input.header.interval;
  // An interval of zero has no multiple to round up to and would divide by zero.
  return interval == 0 ? every : (every + interval - 1) / interval * interval;
}

std::string html_report(const report_facts& facts, const accepted_input& input,
                        const column_plan& plan, const records_summary& summary,
                        const std::vector<interval_sample>& samples,
                        const value_formatter& formatter, const chart_library& library,
                        const report_limits* checked) {
  // When checked is given, its limits pointer must be set too: the events table below dereferences
  // it without a test.
  const limits_table* limits = checked != nullptr ? checked->limits : nullptr;
  std::string page;
  // Room for the library and the charts' numbers at once: no copy as it grows.
  page.reserve(library.script.size() + library.style.size() + 65536 +
               samples.size() * (16 + plan.columns.size() * 3 * 26));
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>KALVERO report: " + html(facts.input_file) + "</title>\n";
  page += "<style>\n" + library.style + "\n";
  // These rules come after the library's style, so that they win where both set the same property
  // with equal specificity.
  page +=
      "body{font-family:sans-serif;margin:1.5em;color:#222;overflow-wrap:anywhere}"
      // A table wider than the window scrolls in its own box, not the page.
      ".wide{overflow-x:auto}"
      "table{border-collapse:collapse;font-size:85%}"
      "td,th{border:1px solid #bbb;padding:2px 6px;text-align:right;white-space:nowrap}"
      "td.text,th{text-align:left}"
      "h3{margin-bottom:0.2em}"
      // Each chart's legend above its plot, where it hides nothing; one line
      // high, so that pointing at a chart moves nothing.
      ".legend{font-size:14px;line-height:1.4;height:1.4em;white-space:nowrap;overflow:hidden;"
      "text-overflow:ellipsis}"
      ".legend .dygraph-legend-line{margin-right:0.3em}"
      ".legend .name{font-weight:bold;white-space:pre}"
      ".legend .time{margin-right:0.6em}"
      ".legend .values{margin-left:0.6em}"
      // As wide as the window, whatever its width: the charts follow its
      // resizing.
      ".chart{height:250px;margin:0 0 2em 0}\n</style>\n";
  // Errors of the page's scripts are kept on the page, where a check of it
  // (and a reader) can see them.
  page +=
      "<script>\nwindow.addEventListener('error', function (e) {\n"
      "  document.documentElement.dataset.errors =\n"
      "    (document.documentElement.dataset.errors || '') + e.message + '\\n';\n});\n</script>\n";
  // The library comes after the error listener, so its own errors are recorded, and before the
  // body, so that Dygraph is defined when the charts' script runs.
  page += "<script>\n" + inline_script(library.script) + "\n</script>\n</head>\n<body>\n";
  page += "<h1>" + html(facts.input_file) + "</h1>\n<p>";
  page += "Span: " + iso(input.header.start_time) + " to " + iso(input.header.end_time) +
          " (UTC), " + std::to_string(input.header.interval) + " s between records. ";
  page += "Records in the report: " + std::to_string(summary.records) +
          (input.records >= 0 ? " of " + std::to_string(input.records) + " in the file" : "") +
          ". Sections:";
  for (std::size_t i = 0; i < facts.subsystems.size(); ++i) {
    page += (i == 0 ? " " : ", ") + html(facts.subsystems[i]);
  }
  // Each point of a chart holds the records of facts.every seconds.
  const std::uint64_t per_point =
      input.header.interval == 0
          ? summary.records
          : static_cast<std::uint64_t>((facts.every + input.header.interval - 1) /
                                       input.header.interval);
  page += ". Charts: lowest, mean and highest value; each point: " + std::to_string(facts.every) +
          " s, up to " + std::to_string(per_point) + (per_point == 1 ? " record" : " records") +
          ".</p>\n<h2>Summary</h2>\n<div class=\"wide\">\n<table id=\"summary\">\n<tr>";
  // The cells of each row below are written in this order: four that are present in every row,
  // then eight that depend on the column having records.
  for (const char* field : {"channel", "name", "units", "records", "min", "min_time", "max",
                            "max_time", "mean", "std", "min_count", "max_count"}) {
    page += std::string("<th>") + field + "</th>";
  }
  if (checked != nullptr) {
    page += "<th>yellow</th><th>red</th>";
  }
  page += "</tr>\n";
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    const plan_column& column = plan.columns[c];
    const column_summary& s = summary.columns[c];
    page += "<tr><td class=\"text\">" + format_message("%02X", column.channel) +
            "</td><td class=\"text\">" + html(column.name) + "</td><td class=\"text\">" +
            html(column.units) + "</td><td>" + std::to_string(s.records) + "</td>";
    // A column without records has no extremes or mean to show; eight empty cells keep its row in
    // line with the header.
    if (s.records == 0) {
      for (int k = 0; k < 8; ++k) {
        page += "<td></td>";
      }
    } else {
      // The min and max values are formatted from min_value_count and max_value_count, which are
      // separate fields from the min_count and max_count printed in the last two cells.
      for (const std::string& field :
           {value_text(formatter, c, s.min_value_count), iso(s.min_time),
            value_text(formatter, c, s.max_value_count), iso(s.max_time), fixed6(s.mean),
            fixed6(s.std), std::to_string(s.min_count), std::to_string(s.max_count)}) {
        page += "<td>" + field + "</td>";
      }
    }
    // The records in yellow and in red, as the summary's CSV counts them.
    if (checked != nullptr) {
      const auto& tallies = checked->results.columns;
      // Tallies are looked up by column number, not by position, since a column may have none. Its
      // cells are then left empty, which tells it apart from a column with limits and zero records
      // beyond them.
      const auto tally = std::find_if(tallies.begin(), tallies.end(),
                                      [c](const column_limit_tally& t) { return t.column == c; });
      if (tally == tallies.end()) {
        page += "<td></td><td></td>";
      } else {
        const auto& n = tally->records;
        const auto at = [&n](limit_class k) { return n[static_cast<std::size_t>(k)]; };
        page += "<td>" +
                std::to_string(at(limit_class::yellow_low) + at(limit_class::yellow_high)) +
                "</td><td>" + std::to_string(at(limit_class::red_low) + at(limit_class::red_high)) +
                "</td>";
      }
    }
    page += "</tr>\n";
  }
  page += "</table>\n</div>\n";
  page += "<h2>Charts</h2>\n";
  // The numbered ids are what the script below looks up, so these elements must come before it in
  // the page and use the same index as the columns array.
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    const std::string n = std::to_string(c);
    page += "<h3>" + html(format_message("%02X ", plan.columns[c].channel) + plan.columns[c].name) +
            "</h3>\n<div class=\"legend\" id=\"legend" + n +
            "\"></div>\n<div class=\"chart\" id=\"chart" + n + "\"></div>\n";
  }
  // The samples: the intervals' starts once, then per column one
  // [low, mean, high] an interval.
  const std::vector<std::string> rows = chart_rows(samples, plan.columns.size(), facts.threads);
  page += "<script>\nconst times = [";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    page += i == 0 ? "" : ",";
    // Seconds become the milliseconds that a JavaScript Date takes.
    page += std::to_string(samples[i].start * 1000);
  }
  page += "];\nconst columns = [\n";
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    // The texts as they are; the page's script shows them as text.
    page += "{name: " + js_string(plan.columns[c].name) +
            ", units: " + js_string(plan.columns[c].units) + ", limits: ";
    // The conditional makes a temporary optional, which the const reference keeps alive to the end
    // of the loop body. No limits at all and no limits for this channel both end up as null in the
    // page.
    const auto& limited =
        limits != nullptr ? limits->channels[plan.columns[c].channel] : std::nullopt;
    if (limited) {
      page += "[";
      // A bound that is not set still takes its place as null, because the script tells the four
      // bounds apart by position alone.
      for (std::size_t b = 0; b < 4; ++b) {
        page += b == 0 ? "" : ",";
        if (limited->bounds[b]) {
          append_js_number(page, *limited->bounds[b]);
        } else {
          page += "null";
        }
      }
      page += "]";
    } else {
      page += "null";
    }
    page += ", rows: [";
    page += rows[c];
    page += "]},\n";
  }
  // Each redraw calls follow, and updateOptions redraws the other charts, so the following flag
  // stops them from calling each other without end; initial draws are ignored as no range was
  // chosen yet. In the bands, a null side reaches to the edge of the value axis: limits of [null,
  // 10, 90, 100] paint yellow from the bottom to 10 and from 90 to 100, and red above 100. Names
  // and units are set through textContent, or turned into markup by as_markup first, so characters
  // such as < show as themselves.
  page +=
      "];\n"
      "// Zooming or panning one chart shows every chart the same time range.\n"
      "const charts = [];\n"
      "let following = false;\n"
      "function follow(chart, initial) {\n"
      "  if (initial || following) return;\n"
      "  following = true;\n"
      "  const range = chart.xAxisRange();\n"
      "  charts.forEach(function (other) {\n"
      "    if (other === chart) return;\n"
      "    const shown = other.xAxisRange();\n"
      "    if (shown[0] !== range[0] || shown[1] !== range[1]) {\n"
      "      other.updateOptions({dateWindow: range});\n"
      "    }\n"
      "  });\n"
      "  following = false;\n"
      "}\n"
      "// The chart library sets its axis title as markup.\n"
      "function as_markup(text) {\n"
      "  var holder = document.createElement('div');\n"
      "  holder.textContent = text;\n"
      "  return holder.innerHTML;\n"
      "}\n"
      "function iso(ms) {\n"
      "  return new Date(ms).toISOString().replace('.000Z', 'Z');\n"
      "}\n"
      "// A chart's legend, of text nodes: its name, and where a point is pointed\n"
      "// at, the point's time and lowest, mean and highest value.\n"
      "function legend_of(column) {\n"
      "  return function (data) {\n"
      "    var legend = document.createDocumentFragment();\n"
      "    function add(tag, kind, text) {\n"
      "      var element = document.createElement(tag);\n"
      "      element.className = kind;\n"
      "      element.textContent = text;\n"
      "      legend.appendChild(element);\n"
      "      return element;\n"
      "    }\n"
      "    var colour = data.series[0].color;\n"
      "    if (data.x !== undefined) add('span', 'time', iso(data.x));\n"
      "    add('div', 'dygraph-legend-line', '').style.borderBottomColor = colour;\n"
      "    add('span', 'name', column.name).style.color = colour;\n"
      "    var row = data.x !== undefined ? column.rows[data.i] : undefined;\n"
      "    if (row) {\n"
      "      add('span', 'values', ['lowest', 'mean', 'highest'].map(function (what, k) {\n"
      "        return what + ' ' + (row[k] === null ? 'none' : String(row[k]));\n"
      "      }).join(', '));\n"
      "    }\n"
      "    return legend;\n"
      "  };\n"
      "}\n"
      "columns.forEach(function (column, i) {\n"
      "  var div = document.getElementById('chart' + i);\n"
      "  // The series' label is the library's own key, never a name from a file\n"
      "  // (a name such as __proto__ would break its tables).\n"
      "  charts.push(new Dygraph(div,\n"
      "    column.rows.map(function (row, j) { return [new Date(times[j]), row]; }),\n"
      "    {customBars: true, labels: ['time', 'value'], ylabel: as_markup(column.units),\n"
      "     labelsUTC: true, showRangeSelector: true, legend: 'always',\n"
      "     labelsDiv: document.getElementById('legend' + i), legendFormatter: legend_of(column),\n"
      "     // The time labels set below the lowest value label's reach, the value\n"
      "     // labels beside the units (which the library gives no room of their own).\n"
      "     xAxisHeight: 30, axes: {x: {axisTickSize: 12}, y: {axisLabelWidth: 74}},\n"
      "     drawCallback: function (chart, initial) {\n"
      "       div.dataset.drawn = 'yes';\n"
      "       follow(chart, initial);\n"
      "     },\n"
      "     underlayCallback: column.limits ? function (canvas, area, g) {\n"
      "       // The red and yellow bands: [red_low, yellow_low, yellow_high, red_high].\n"
      "       var l = column.limits, range = g.yAxisRange();\n"
      "       function band(low, high, colour) {\n"
      "         if (low === null && high === null) return;\n"
      "         var top = g.toDomYCoord(high === null ? range[1] : high);\n"
      "         var bottom = g.toDomYCoord(low === null ? range[0] : low);\n"
      "         canvas.fillStyle = colour;\n"
      "         canvas.fillRect(area.x, top, area.w, bottom - top);\n"
      "       }\n"
      "       if (l[0] !== null) band(null, l[0], 'rgba(255,0,0,0.15)');\n"
      "       if (l[3] !== null) band(l[3], null, 'rgba(255,0,0,0.15)');\n"
      "       if (l[1] !== null) band(l[0], l[1], 'rgba(255,200,0,0.2)');\n"
      "       if (l[2] !== null) band(l[2], l[3], 'rgba(255,200,0,0.2)');\n"
      "     } : undefined}));\n"
      "});\n</script>\n";
  if (checked != nullptr) {
    page +=
        "<h2>Limit events</h2>\n<div class=\"wide\">\n<table id=\"events\">\n"
        "<tr><th>time</th><th>channel</th><th>name</th><th>value</th><th>units</th>"
        "<th>class</th><th>bound</th></tr>\n";
    // first_events may hold fewer events than were counted; results.events is the full count, and
    // the two are compared after the table.
    const std::size_t listed = checked->first_events.size();
    for (std::size_t e = 0; e < listed; ++e) {
      const limit_event& event = checked->first_events[e];
      // event.column indexes the plan, so the plan given here must be the one the limits were
      // checked with. The unit printed beside the value is calibrated_units, not the units shown
      // in the summary table.
      const plan_column& column = plan.columns[event.column];
      page += "<tr><td>" + iso(event.time) + "</td><td class=\"text\">" +
              format_message("%02X", column.channel) + "</td><td class=\"text\">" +
              html(column.name) + "</td><td>" + fixed6(event.value) + "</td><td class=\"text\">" +
              html(column.calibrated_units) + "</td><td class=\"text\">" +
              limit_class_name(event.to) + "</td><td>" +
              html(event_bound_text(*limits, plan, event)) + "</td></tr>\n";
    }
    page += "</table>\n</div>\n";
    // Without this line a shortened table would look complete. It is left out when each counted
    // event is listed, including when there are none.
    if (listed < checked->results.events) {
      page += "<p id=\"more-events\">The first " + std::to_string(listed) + " of " +
              std::to_string(checked->results.events) +
              " events; the limits report (--limits-report) lists them all.</p>\n";
    }
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace kalvero
