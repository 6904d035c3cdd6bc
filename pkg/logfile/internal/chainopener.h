// Opens the existing files of a read-only chain, newest first, while a writer may rotate it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/logfile/internal/file.h"
#include "pkg/logfile/internal/fileclaim.h"

namespace logfile::internal {

// One file of a chain as opened, with what its handle reported at opening.
struct Opened {
  std::string path;
  std::unique_ptr<File> file;
  struct stat st;
};

// A rotation renames the files to higher numbers, the oldest first, and then makes the newest:
// files only move up, and the oldest is dropped first.
//
// A first look names the files up to the first missing name and looks at the one after it. Then
// they are opened oldest first: a file found later at a lower number is newer than every file
// opened before it, so the handles are in chain order and distinct however the chain moved. When
// every file opened is the one the look saw and the names at and after the end are as they were,
// each file stood at its name from the look to its opening: the handles are the chain as it stood
// when its end was looked at. A gap that stays (a rotation that failed part-way) so ends the
// chain at once, unless the file after it had moved within the window before that look.
//
// Otherwise the chain is looked at again. When it never holds still, what is kept is the last run
// of handles that held records, newest first, each file next to the one before it at some moment,
// and without the older ones that left the chain: files that were in it together. When none held
// records, the files that just moved past the gap of a rotation still under way are the answer.
//
// What lies past the first missing name can only add those records: a name there that cannot be
// looked up or is not a regular file counts as missing. The opener holds one descriptor per file,
// counted in the claim, plus the one being looked at.
class ChainOpener {
 public:
  ChainOpener(const Root& root, const std::string& path, FileClaim& claim);
  // The files, newest first; the claim is left at their number.
  errors::Result<std::vector<Opened>> Open();

 private:
  // What a look saw at one name, and when it looked. The file is held while it is compared: a
  // file let go may be deleted and its inode number given to a file made later.
  struct Seen {
    Named named;
    timespec lookedAt{};
    bool file() const { return named.err == 0; }
    bool operator==(const Seen& o) const;
  };

  std::string Name(std::size_t i) const;
  // Looks at name i without holding it; past the gap anything but a regular file counts as missing.
  Seen LookAt(std::size_t i, bool pastGap) const;
  // Looks at the names from `from` on, holding each file, up to the first missing one and (unless
  // past the gap) the one after it.
  errors::Error LookFrom(std::size_t from, bool pastGap);
  // Opens the names from hi - 1 down to from into got_; `still` ends false unless every file
  // opened is the one the look saw.
  errors::Error Collect(std::size_t from, std::size_t hi, bool pastGap, bool& still);
  // Whether the names from n on are as the look saw them.
  bool Unchanged(std::size_t n) const;
  // Whether the file of a look had moved (or otherwise changed) within the window before that
  // look. Found past the end of the chain, such a file may belong to a rotation still under way,
  // which a second look at once cannot tell from a gap that stays. The age is taken at the look,
  // so the opener's own delays do not count.
  static bool JustMoved(const Seen& s);
  // Takes the run in got_ as the answer when the chain never holds still: the last that holds
  // records.
  void Offer();
  // The files past the gap of a rotation stalled past every look.
  void OpenPastGap(std::size_t from);
  // Raises the claim to the descriptors held.
  errors::Error Hold();

  const Root& root_;
  std::string path_;
  std::string dir_;
  FileClaim& claim_;
  std::vector<Seen> look_;  // look_[k] is name from_ + k
  std::size_t from_ = 0;
  std::vector<Opened> got_;
  std::vector<Opened> kept_;
  std::int64_t keptBytes_ = 0;
};

}  // namespace logfile::internal
