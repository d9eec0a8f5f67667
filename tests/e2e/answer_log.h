#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorrel::e2e {

struct HTTPResponse;

// The log of answers the end-to-end tests receive, which tests/contract
// checks against docs/openapi.yaml after the tests have run.
//
// Off unless QUORREL_TEST_RECORD_ANSWERS names a directory: then every answer
// from a listener of a server that a ServerProcess started is appended, as
// one JSON line, to answers-<pid>.jsonl there, so that test processes running
// at once never share a file. Answers from anything else (a proxy, a silent
// listener, a port reused after the server ended) are not recorded.
// Thread-safe.

// Marks `port` as the listener `listener` ("api" or "admin") of a running
// server; ForgetListener undoes it.
void NoteListener(uint16_t port, std::string_view listener);
void ForgetListener(uint16_t port);

// The ports of the listeners named in a server's environment: the API
// address (":8080" when unset) and, when set, the admin address.
std::map<uint16_t, std::string> ListenersOf(const std::map<std::string, std::string>& env);

// Records the answer `res` to `request` (the bytes sent; its first line
// names the method and the target) from 127.0.0.1:`port`.
void RecordAnswer(uint16_t port, std::string_view request, const HTTPResponse& res);

}  // namespace quorrel::e2e
