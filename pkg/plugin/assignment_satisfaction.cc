#include "pkg/plugin/assignment_satisfaction.h"

#include <memory>
#include <mutex>
#include <utility>

#include "sdk/backend/middleware.h"

namespace plugin {
namespace {

using satisfactionHook = std::function<void(const satisfactionCall&)>;

std::mutex& HookMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Guarded by HookMu(); held as a shared pointer so that a call runs the hook outside the lock.
std::shared_ptr<const satisfactionHook>& Hook() {
  static auto* hook = new std::shared_ptr<const satisfactionHook>;
  return *hook;
}

}  // namespace

void writeSatisfiedAssignments(App& app, const sdk::httpadapter::Request& r,
                               std::string_view user_id, const completionRecordSpec& record,
                               satisfactionSource source) {
  (void)app;
  std::shared_ptr<const satisfactionHook> hook;
  {
    std::lock_guard<std::mutex> lock(HookMu());
    hook = Hook();
  }
  if (hook == nullptr || !*hook) return;
  satisfactionCall call;
  call.user_id = std::string(user_id);
  call.record = record;
  call.source = source;
  if (const sdk::backend::PluginContext* pc = sdk::backend::PluginContextFromContext(r.ctx)) {
    call.ns = pc->namespace_;
  }
  (*hook)(call);
}

namespace internal {

void SetSatisfactionHook(std::function<void(const satisfactionCall&)> hook) {
  auto next = hook ? std::make_shared<const satisfactionHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(HookMu());
  Hook() = std::move(next);
}

}  // namespace internal

}  // namespace plugin
