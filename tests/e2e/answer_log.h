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
// Off unless QUORREL_TEST_RECORD_ANSWERS names a directory: then answers
// from a listener of a server that a ServerProcess started are appended, as
// one JSON line each, to answers-<pid>.jsonl there, so that test processes
// running at once never share a file. Answers from anything else (a proxy, a
// silent listener, a port reused after the server ended) are not recorded.
//
// What is recorded is bounded by count, never by time, so that a test that
// loads the server for a set time writes about as much on a fast machine as
// on a slow one. Answers fall into kinds: the test, the listener, the method,
// the route (a todo's identifier counts as one route), the status, the
// content type and the content coding. Of each kind the first 16 answers are
// recorded and then the 32nd, 64th, 128th and so on; of these, a body over
// 256 KiB is recorded only for the first answer of its kind that has one.
// Every recorded answer is whole: nothing is cut.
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
