// JSON the agent reads from outside itself: the service's replies, the error answers
// of the Volcengine billing endpoint, and the files of the data directory that a user
// or a crash may have damaged (config.json and runtime.json through the one loader,
// the state files of edits in progress). Whatever the bytes, a reader answers with
// its documented value or error, and what it answers can be sent on as JSON.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ops/edit_state.h"
#include "remote/api_error.h"
#include "remote/reply.h"
#include "util/json.h"
#include "volc/volc.h"

namespace {

const std::string& scratch() {
  static const std::string file = "/tmp/mw-fuzz-json-" + std::to_string(getpid()) + ".json";
  return file;
}

void write(const std::string& bytes) {
  std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void service_reply(int status, const std::string& body) {
  try {
    mw::Json r = mw::remote::detail::reply_of(status, body);
    if (status < 200 || status > 299 || !r.is_object() || r["ok"] != true) std::abort();
    mw::dump(r);
  } catch (const mw::remote::ApiError& e) {
    if (!e.data.is_object()) std::abort();
    mw::dump(mw::Json{{"ok", false}, {"error", e.msg}, {"data", e.data}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int status = 100 + data[0] / 4 % 5 * 100;  // 100, 200, 300, 400, 500
  switch (data[0] % 4) {
    case 0:
      service_reply(status, body);
      break;
    case 1: {
      mw::VolcError e = mw::volc::_error(status, body);
      mw::dump(mw::Json{{"error", e.msg}, {"code", e.code}});
      break;
    }
    case 2: {
      write(body);
      mw::Json c = mw::load_json(scratch(), mw::Json());
      if (!c.is_null() && !c.is_object()) std::abort();
      mw::dump_pretty(c);
      break;
    }
    default: {
      write(body);
      if (auto s = mw::ops::read_state(scratch())) mw::dump(s->to_json());
    }
  }
  return 0;
}
