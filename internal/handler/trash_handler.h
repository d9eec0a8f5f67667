#pragma once

#include <functional>
#include <memory>

#include "internal/platform/http/http.h"
#include "internal/usecase/trash_usecase.h"

namespace quorrel::handler {

// The handlers of the trash: the list of deleted todos still kept, and the
// restore of some of them. They answer in JSON or in the plain-text error
// form; with compression on, as the todo routes do (gzip for clients that
// accept it, Vary: Accept-Encoding). One instance serves all requests at
// once and holds no mutable state. They block on storage.
class TrashHandler {
 public:
  struct Options {
    bool compression = true;
    // Called after every restore that may have changed the list, so that
    // answers cached from the list are dropped and streams are told.
    std::function<void()> list_changed{};
  };

  TrashHandler(const usecase::TrashUseCase& use_case, Options options);

  // GET: 200 with a JSON array of the deleted todos kept, the latest
  // deletion first, each a todo with "deletedAt" and "deletedBy" (null
  // without a credential). Other methods: 405 "method not allowed".
  void HandleTrash(platform::http::Response& res, const platform::http::Request& req) const;
  // POST {"ids":[...]}: puts those todos back, exactly as they were deleted,
  // in one transaction; 200 {"restored":[todos...],"missing":[ids],
  // "taken":[ids]}, whatever was found. A body of another shape: 400 with
  // what is wrong. Other methods: 405 "method not allowed".
  void HandleRestore(platform::http::Response& res, const platform::http::Request& req) const;

 private:
  void writeJSON(platform::http::Response& res, const platform::http::Request& req, std::string body) const;

  const usecase::TrashUseCase& use_case_;
  const Options options_;
};

}  // namespace quorrel::handler
