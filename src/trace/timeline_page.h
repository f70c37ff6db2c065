#pragma once
// A trace as one self-contained HTML page: a timeline with a lane per module,
// one for the CD drive and one for the operator (keys, typed lines, what the
// console wrote). Each frame and its reply is one mark as long as the
// exchange took; warnings and unexpected replies are coloured; the mouse
// zooms (wheel) and pans (drag); a mark shows its records, decoded and in
// hex, on hover and on click.
//
// The page is written as the records come: its head, then the marks in
// chunks as each is complete, then the lanes and the script, so a trace of
// any length is written in the memory of one chunk. The page itself is kept
// as files (trace/page/timeline.html, .css, .js) that the build embeds.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trace/reader.h"
#include "trace/timeline.h"

namespace trace {

// The page as the build made it, with @TITLE@ (twice) and @DATA@ to fill.
extern const char kTimelinePage[];

class TimelinePage {
 public:
  // Where the page goes, piece by piece; false when it could not be written.
  using Write = std::function<bool(std::string_view)>;
  TimelinePage(TimelineFilter filter, Write write);
  // The page's head; `title` (the file's name) heads it. Before anything else.
  void begin(const std::string& title);
  void add(const Record& r);
  // A line of the file that is no record, for the page's list of them.
  void skipped(const std::string& note);
  // The rest of the page; false when some of it could not be written.
  bool end();
  // Marks that begin with a frame (COM1) so far.
  size_t frameMarks() const { return frameMarks_; }

 private:
  struct Mark {
    pc::Time from = 0, to = 0;
    size_t lane = 0;
    const char* kind = "";  // a CSS class: frame, letter, key, screen, line, session
    bool warn = false;
    std::string text;  // the records' timeline lines
  };
  size_t lane(const std::string& name);
  // A reply or answer that ends the open frame or letter: true when taken.
  bool joins(const Record& r, const Mark& m);
  void place(const Record& r, Mark& m);
  void emit(const Mark& m);
  void emitOpen(std::optional<Mark>& open);
  void flushChunk();
  void put(std::string_view text);

  Timeline timeline_;
  Write write_;
  bool failed_ = false;
  std::string_view tail_;  // the page after its marks
  std::vector<std::string> lanes_;
  std::optional<Mark> openFrame_;   // a frame whose reply may still come
  std::optional<Mark> openLetter_;  // a letter to the drive awaiting its answer
  std::string chunk_;
  size_t chunkMarks_ = 0;
  size_t frameMarks_ = 0;
  std::vector<std::string> skipped_;
  size_t skippedMore_ = 0;
};

}  // namespace trace
