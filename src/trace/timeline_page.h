#pragma once
// A trace as one self-contained HTML page: a timeline with a lane per module,
// one for the CD drive and one for the operator (keys, typed lines, what the
// console wrote). Each frame and its reply is one mark as long as the
// exchange took; warnings and unexpected replies are coloured; the mouse
// zooms (wheel) and pans (drag); a mark shows its records, decoded and in
// hex, on hover and on click.
#include <cstddef>
#include <string>
#include <vector>

#include "trace/reader.h"
#include "trace/timeline.h"

namespace trace {

class TimelinePage {
 public:
  explicit TimelinePage(TimelineFilter filter = {}) : timeline_(filter) {}
  void add(const Record& r);
  // A line of the file that is no record, for the page's list of them.
  void skipped(const std::string& note) { skipped_.push_back(note); }
  // The page; `title` (the file's name) heads it.
  std::string html(const std::string& title) const;
  // Marks that begin with a frame (COM1) so far.
  size_t frameMarks() const { return frameMarks_; }

 private:
  struct Mark {
    pc::Time from = 0, to = 0;
    size_t lane = 0;
    std::string kind;  // a CSS class: frame, letter, key, screen, line, session
    bool warn = false;
    std::string text;  // the records' timeline lines
  };
  size_t lane(const std::string& name);
  void finishOpen(size_t& open);

  Timeline timeline_;
  std::vector<std::string> lanes_;
  std::vector<Mark> marks_;
  size_t openFrame_ = SIZE_MAX;   // a frame whose reply may still come
  size_t openLetter_ = SIZE_MAX;  // a letter to the drive awaiting its answer
  size_t frameMarks_ = 0;
  std::vector<std::string> skipped_;
};

}  // namespace trace
