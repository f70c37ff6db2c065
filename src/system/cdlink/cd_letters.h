#pragma once
// The CD drive controller's command letters as data: the letter each
// operation sends, once. The CD link sends by this table and the session
// trace names the letters it records by it.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

// The operations by name, in the table's order below.
enum class CdCommandId : uint8_t {
  QueryStatus,
  OpenTray,
  CloseTray,
  Play,
  Stop,
  SkipForward,
  SkipBack,
  GetTime,
  GetTracks
};

struct CdCommand {
  CdCommandId Id;
  char Letter;
  std::string_view Name;  // the operation that sends it
};

inline constexpr CdCommand kCdCommands[] = {
    {CdCommandId::QueryStatus, 'S', "CdQueryStatus"},
    {CdCommandId::OpenTray, 'O', "CdOpenTray"},
    {CdCommandId::CloseTray, 'C', "CdCloseTray"},
    {CdCommandId::Play, 'P', "CdPlay"},
    {CdCommandId::Stop, 'Q', "CdStop"},
    {CdCommandId::SkipForward, '+', "CdSkipForward"},
    {CdCommandId::SkipBack, '-', "CdSkipBack"},
    {CdCommandId::GetTime, 'T', "CdGetTime"},
    {CdCommandId::GetTracks, 'A', "CdGetTracks"},
};

namespace cd_letters_detail {
constexpr bool InIdOrder() {
  for (size_t i = 0; i < std::size(kCdCommands); ++i)
    if (static_cast<size_t>(kCdCommands[i].Id) != i) return false;
  return true;
}
static_assert(InIdOrder(), "kCdCommands: a row out of CdCommandId's order");
static_assert(static_cast<size_t>(CdCommandId::GetTracks) + 1 == std::size(kCdCommands), "a CdCommandId without a row");
}  // namespace cd_letters_detail

constexpr char LetterOf(CdCommandId id) { return kCdCommands[static_cast<size_t>(id)].Letter; }
