#pragma once

#include <vector>

#include "internal/base/error.h"
#include "internal/domain/todo.h"

namespace quorrel::domain {

// The todos of one batch, read in order a chunk at a time, so that a batch
// of millions never has to be held at once; it can be read again from its
// start as often as needed. Not thread-safe: one reader at a time.
class TodoSource {
 public:
  virtual ~TodoSource() = default;

  // Starts again from the first todo of the batch.
  virtual void Rewind() = 0;

  // Replaces the contents of `chunk` with the next todos of the batch, in
  // order: a bounded number of them (some thousands at most), none once
  // every todo has been read. Fails with the source's own error.
  [[nodiscard]] virtual base::Status Next(std::vector<Todo>& chunk) = 0;
};

}  // namespace quorrel::domain
