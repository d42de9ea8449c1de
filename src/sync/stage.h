// The steps of the sync use cases that their endpoints' replies tell apart.
// A use case marks a failure with the step it stopped at (AtStage of
// base/result.h); each endpoint's http::FailureReplies table turns kind and
// step into the reply. One numbering for all of them, since the steps of
// storing a content are shared by every use case that stores one.
#pragma once

namespace fernlow::sync {

enum class Stage {
  // Storing a content (Service::CompleteUpload and its kin). Content: the
  // blob could not be put (or the path and folder were refused before it);
  // CreateRow, UpdateRow: the row of a new file, or of the next version.
  Content = 1,
  CreateRow,
  UpdateRow,
  // A stored content read back: Open, the blob cannot be opened; Read, it
  // cannot be read (or is larger than the use case takes).
  Open,
  Read,
  // Completing a chunked upload: Take, it is not (or no longer) there to be
  // completed; Progress, its state could not be read after a chunk;
  // Assembly, the chunks could not be put together; Match, they make
  // another content than the one declared at init.
  Take,
  Progress,
  Assembly,
  Match,
  // A content built from pieces: Parts, a piece the client sent is missing
  // or wrong; OldPiece, a piece of the current content cannot be had.
  Parts,
  OldPiece,
  // A line diff that does not fit the text it is applied to.
  Apply,
  // A step that reads rather than writes: the changed files of a tree diff.
  Files,
};

}  // namespace fernlow::sync
