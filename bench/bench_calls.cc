/*
 * Builds each shared request once, on first use, and hands out references to it. The converted
 * records are made from the same wire messages, so both forms describe the same calls.
 */
#include "bench/bench_calls.h"

#include "bench/load.h"
#include "sdk/backend/conversions.h"

namespace bench {

namespace {
const CallSet& Wire() {
  // Never deleted, so the references handed out stay valid even during static destruction.
  static const CallSet* calls = new CallSet(HostLikeCalls());
  return *calls;
}
}  // namespace

const pluginv2::CallResourceRequest& WireHealthRouteCall() { return Wire().call_resource; }
const pluginv2::CheckHealthRequest& WireCheckHealth() { return Wire().check_health; }

const sdk::backend::CallResourceRequest& HealthRouteCall() {
  static const auto* req = new sdk::backend::CallResourceRequest(
      sdk::backend::CallResourceRequestFromProto(WireHealthRouteCall()));
  return *req;
}

const sdk::backend::CheckHealthRequest& CheckHealthCall() {
  static const auto* req = new sdk::backend::CheckHealthRequest(
      sdk::backend::CheckHealthRequestFromProto(WireCheckHealth()));
  return *req;
}

}  // namespace bench
