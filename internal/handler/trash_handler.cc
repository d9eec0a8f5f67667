/*
 * Answers the two trash requests, the listing and the restore, by turning use-case results into
 * JSON. Both methods check the HTTP method first, then build the whole body in memory and hand it
 * to writeJSON. Status 200 is set only there, so a failure on the way can still become an error
 * answer.
 */
#include "internal/handler/trash_handler.h"

#include "internal/domain/trash_json.h"
#include "internal/platform/http/content_coding.h"

namespace quorrel::handler {

namespace http = platform::http;

TrashHandler::TrashHandler(const usecase::TrashUseCase& use_case, Options options)
    : use_case_(use_case), options_(std::move(options)) {}

void TrashHandler::writeJSON(http::Response& res, const http::Request& req, std::string body) const {
  res.status = 200;
  res.body = std::move(body);
  res.parts.clear();
  http::Coding coding = http::Coding::kIdentity;
  if (options_.compression) {
    // Vary is added even when the client ends up with the identity coding, because the choice
    // depended on its Accept-Encoding either way.
    http::AddVaryAcceptEncoding(res);
    coding = http::RequestCoding(req);
  }
  http::EncodeBody(res, coding);
}

void TrashHandler::HandleTrash(http::Response& res, const http::Request& req) const {
  res.headers.Set("Content-Type", "application/json");
  if (req.method != "GET") return http::WriteError(res, 405, "method not allowed");
  std::string body = "[";
  auto st = use_case_.VisitTrash(req.ctx, [&body](domain::DeletedTodo& deleted) -> base::Status {
    if (body.size() > 1) body.push_back(',');
    domain::AppendDeletedTodoJSON(body, deleted);
    return {};
  });
  if (!st) return http::WriteError(res, 500, st.error().text());
  body.append("]\n");
  // Deletions by others show at the next request.
  res.headers.Set("Cache-Control", "no-store");
  writeJSON(res, req, std::move(body));
}

void TrashHandler::HandleRestore(http::Response& res, const http::Request& req) const {
  res.headers.Set("Content-Type", "application/json");
  if (req.method != "POST") return http::WriteError(res, 405, "method not allowed");
  auto ids = domain::ReadRestoreRequestJSON(req.body);
  if (!ids) return http::WriteError(res, 400, ids.error().text());
  auto outcome = use_case_.RestoreTodos(req.ctx, *ids);
  // Even a failed restore may have committed (a lost COMMIT).
  if (options_.list_changed) options_.list_changed();
  if (!outcome) return http::WriteError(res, 500, outcome.error().text());
  std::string body;
  domain::AppendRestoreOutcomeJSON(body, *outcome);
  body.push_back('\n');
  writeJSON(res, req, std::move(body));
}

}  // namespace quorrel::handler
