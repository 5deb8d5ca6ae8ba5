/*
 * Answers the framework's own gRPC methods with one heap object per call. Arm puts a fixed number
 * of waiting calls on the queue for each method; a call that arrives creates its replacement,
 * reacts to the queue's callbacks and deletes itself at its end, so nothing else owns it. Calls
 * keep a plain pointer to their service, which must outlive them. Output chunks flow from the hub
 * into each stream's own buffer, and health changes flow from the service's maps to its watchers.
 * Where both health locks are needed, the service's is taken before the watcher's.
 */
#include "sdk/backend/grpcplugin/services.h"

#include <fmt/format.h>

#include <google/protobuf/descriptor.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace sdk::grpcplugin {
namespace {

using backend::kWaitingCallsPerMethod;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using Controller = plugin::GRPCController::AsyncService;
using Broker = plugin::GRPCBroker::AsyncService;
using Stdio = plugin::GRPCStdio::AsyncService;
using Health = grpc::health::v1::Health::AsyncService;

// Runs the stop callback from OnDone rather than OnStart, so that the host's answer is finished
// before the server begins to stop.
class ShutdownCall final : public backend::QueuedUnary<Controller, plugin::Empty, plugin::Empty> {
 public:
  ShutdownCall(Controller* service, const std::function<void()>* on_shutdown,
               backend::CallQueue* queue)
      : service_(service), on_shutdown_(on_shutdown) {
    Request(service_, &Controller::RequestShutdown, queue);
  }

 private:
  void Next() override { new ShutdownCall(service_, on_shutdown_, queue()); }
  void OnStart() override {
    answered_ = true;
    Finish(grpc::Status::OK);
  }
  void OnDone() override {
    // A call that ends without having started leaves answered_ false and must not stop the plugin;
    // an empty callback is skipped.
    if (answered_ && *on_shutdown_) (*on_shutdown_)();
    delete this;
  }

  Controller* const service_;
  const std::function<void()>* const on_shutdown_;  // owned by the service, which outlives calls
  bool answered_ = false;  // set in OnStart, read in OnDone (after every other reaction)
};

// Each message is read into the same buffer and dropped; reading goes on just to notice the end of
// the host's side.
class BrokerCall final : public backend::QueuedReader<Broker, plugin::ConnInfo, plugin::ConnInfo> {
 public:
  BrokerCall(Broker* service, backend::CallQueue* queue) : service_(service) {
    Request(service_, &Broker::RequestStartStream, queue);
  }

 private:
  void Next() override { new BrokerCall(service_, queue()); }
  void OnStart() override { StartRead(&incoming_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&incoming_);
      return;
    }
    // The host closed its side (or the call ended): the stream is over.
    FinishOnce(grpc::Status::OK);
  }
  void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }

  // The end of the host's side and the call's end may be seen on two polling threads at once.
  void FinishOnce(const grpc::Status& status) {
    // exchange returns the old value, so the first thread sees false and finishes the call, and a
    // second one sees true and leaves. A call may be finished once only.
    if (finished_.exchange(true)) return;
    Finish(status);
  }

  Broker* const service_;
  plugin::ConnInfo incoming_;
  std::atomic<bool> finished_{false};
};

// Sits between the hub, which pushes chunks at any time, and gRPC, which allows one write at a
// time. Whoever turns writing_ from false to true starts the write; OnWriteDone then carries on
// until the buffer is empty. Writes and Finish are started after mu_ is released.
class StdioCall final
    : public backend::QueuedWriter<Stdio, google::protobuf::Empty, plugin::StdioData>,
      public StdioSubscriber {
 public:
  StdioCall(StdioService* service, backend::CallQueue* queue) : service_(service) {
    Request(service_, &Stdio::RequestStreamStdio, queue);
  }

  void OnStdio(const StdioChunk& chunk) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
      queued_bytes_ += chunk.data.size();
      chunks_.push_back(chunk);
      // Chunks are dropped from the front, so the newest output survives. With the default limit
      // of 1048576 bytes, three waiting chunks of 500000 come to 1500000; dropping one leaves
      // 1000000. The size test keeps the last chunk even when it alone exceeds the limit. The
      // message being written is not counted.
      while (queued_bytes_ > service_->max_buffered_bytes() && chunks_.size() > 1) {
        queued_bytes_ -= chunks_.front().data.size();
        chunks_.pop_front();
      }
      // The write under way will pick this chunk up in OnWriteDone; a second StartWrite now would
      // overlap it.
      if (writing_) return;
      writing_ = true;
      TakeNextLocked();
      Hold();  // keeps the call until the write is started
    }
    StartWrite(&current_);
    Release();
  }

 private:
  void Next() override { new StdioCall(service_, queue()); }
  void OnStart() override {
    // Set before Subscribe, because the hub may call OnStdio from then on.
    subscribed_ = true;
    service_->hub()->Subscribe(this);
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A failed write ends the stream, unless OnCancel has already done so. After a good write
      // with nothing left, writing_ goes false and the next OnStdio starts again; otherwise it
      // stays true and current_ remains this thread's to fill.
      if (!ok) {
        writing_ = false;
        if (finished_) return;
        finished_ = true;
      } else if (finished_ || chunks_.empty()) {
        writing_ = false;
        return;
      } else {
        TakeNextLocked();
      }
    }
    if (ok) {
      StartWrite(&current_);
    } else {
      Finish(grpc::Status::CANCELLED);
    }
  }

  void OnCancel() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // The hub was given a plain pointer to this call, so it has to be withdrawn before the delete.
    if (subscribed_) service_->hub()->Unsubscribe(this);
    delete this;
  }

  // Needs mu_ held, chunks_ not empty and no write under way, since it overwrites current_. The
  // size is taken from current_ because next.data has been moved from by then.
  void TakeNextLocked() {
    StdioChunk& next = chunks_.front();
    current_.set_channel(next.channel == StdioChannel::kStdout ? plugin::StdioData::STDOUT
                                                               : plugin::StdioData::STDERR);
    current_.set_data(std::move(next.data));
    queued_bytes_ -= current_.data().size();
    chunks_.pop_front();
  }

  StdioService* const service_;
  bool subscribed_ = false;  // set in OnStart, read in OnDone (after every other reaction)
  std::mutex mu_;
  std::deque<StdioChunk> chunks_;  // guarded by mu_
  size_t queued_bytes_ = 0;        // guarded by mu_
  bool writing_ = false;           // guarded by mu_; true while `current_` is being written
  bool finished_ = false;          // guarded by mu_
  plugin::StdioData current_;      // written only by whoever set `writing_`
};

class HealthCheckCall final
    : public backend::QueuedUnary<Health, HealthCheckRequest, HealthCheckResponse> {
 public:
  HealthCheckCall(HealthService* service, backend::CallQueue* queue) : service_(service) {
    Request(service_, &Health::RequestCheck, queue);
  }

 private:
  void Next() override { new HealthCheckCall(service_, queue()); }
  void OnStart() override {
    std::optional<HealthCheckResponse::ServingStatus> status = service_->Status(request_.service());
    if (!status) {
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
      return;
    }
    response_.set_status(*status);
    Finish(grpc::Status::OK);
  }

  HealthService* const service_;
};

}  // namespace

// One Watch call: writes the latest status whenever it changes, one write at a time.
class HealthService::Watcher final
    : public backend::QueuedWriter<Health, HealthCheckRequest, HealthCheckResponse> {
 public:
  Watcher(HealthService* service, backend::CallQueue* queue) : service_(service) {
    Request(service_, &Health::RequestWatch, queue);
  }

  // Called by the service under its lock, with the status now in force.
  void Update(HealthCheckResponse::ServingStatus status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (over_) return;
      latest_ = status;
      // Changes during a write are merged: if SERVING is being written and NOT_SERVING then
      // SERVING arrive, latest_ ends as SERVING and OnWriteDone sends that one status.
      if (writing_) {
        dirty_ = true;
        return;
      }
      writing_ = true;
      sent_.set_status(status);
      Hold();
    }
    StartWrite(&sent_);
    Release();
  }

 private:
  void Next() override { new Watcher(service_, queue()); }
  void OnStart() override {
    added_ = true;
    service_->AddWatcher(this, request_.service());
  }
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ok || over_ || !dirty_) {
        writing_ = false;
        return;
      }
      dirty_ = false;
      sent_.set_status(latest_);
    }
    StartWrite(&sent_);
  }
  // Prevents new writes but starts nothing itself; a write still under way returns through
  // OnWriteDone, which sees over_ and clears writing_.
  void OnCancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    over_ = true;
  }
  void OnDone() override {
    // RemoveWatcher takes the service's lock, under which Update is called. Once it returns, no
    // Update is running on this object or can begin, so it may be deleted.
    if (added_) service_->RemoveWatcher(this);
    delete this;
  }

  HealthService* const service_;
  bool added_ = false;  // set in OnStart, read in OnDone (after every other reaction)
  std::mutex mu_;
  HealthCheckResponse sent_;  // written only by whoever set `writing_`
  HealthCheckResponse::ServingStatus latest_ = HealthCheckResponse::UNKNOWN;  // guarded by mu_
  bool writing_ = false;                                                      // guarded by mu_
  bool dirty_ = false;  // guarded by mu_: `latest_` not yet sent
  bool over_ = false;   // guarded by mu_: the caller left
};

HealthService::HealthService() { statuses_[""] = HealthCheckResponse::SERVING; }

HealthService::~HealthService() = default;

void HealthService::SetServingStatus(const std::string& service, bool serving) {
  SetStatus(service, serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING);
}

void HealthService::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shut_down_ = true;
  for (auto& [name, status] : statuses_) status = HealthCheckResponse::NOT_SERVING;
  // A watcher may wait for a name that has no status; it is told SERVICE_UNKNOWN again, not
  // NOT_SERVING.
  for (auto& [name, w] : watchers_)
    w->Update(statuses_.count(name) > 0 ? HealthCheckResponse::NOT_SERVING
                                        : HealthCheckResponse::SERVICE_UNKNOWN);
}

void HealthService::SetStatus(const std::string& service,
                              HealthCheckResponse::ServingStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  // After Shutdown a late SetServingStatus, even for a new name, cannot bring a service back.
  if (shut_down_) status = HealthCheckResponse::NOT_SERVING;
  auto [it, added] = statuses_.emplace(service, status);
  // emplace leaves an existing entry alone. The first status for "plugin" is added and sent to
  // watchers that had SERVICE_UNKNOWN; repeating the same status returns here and wakes nobody.
  if (!added && it->second == status) return;
  it->second = status;
  auto [first, last] = watchers_.equal_range(service);
  for (auto w = first; w != last; ++w) w->second->Update(status);
}

std::optional<HealthCheckResponse::ServingStatus> HealthService::Status(
    const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void HealthService::AddWatcher(Watcher* w, const std::string& service) {
  // Registration and first status share one lock, so a change cannot slip in between and be missed
  // or overtaken by an older status.
  std::lock_guard<std::mutex> lock(mu_);
  watchers_.emplace(service, w);
  auto it = statuses_.find(service);
  w->Update(it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second);
}

void HealthService::RemoveWatcher(Watcher* w) {
  std::lock_guard<std::mutex> lock(mu_);
  // Searches by pointer, as several watchers can share a name; one that is not found changes
  // nothing.
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
    if (it->second == w) {
      watchers_.erase(it);
      return;
    }
  }
}

void HealthService::Arm(backend::CallQueue* queue) {
  for (int i = 0; i < kWaitingCallsPerMethod; ++i) {
    new HealthCheckCall(this, queue);
    new Watcher(this, queue);
  }
}

void ControllerService::Arm(backend::CallQueue* queue) {
  for (int i = 0; i < kWaitingCallsPerMethod; ++i) new ShutdownCall(this, &on_shutdown_, queue);
}

void BrokerService::Arm(backend::CallQueue* queue) {
  for (int i = 0; i < kWaitingCallsPerMethod; ++i) new BrokerCall(this, queue);
}

void StdioService::Arm(backend::CallQueue* queue) {
  for (int i = 0; i < kWaitingCallsPerMethod; ++i) new StdioCall(this, queue);
}

namespace {

// One call of a method that no service takes: answered Unimplemented at once.
class UnknownCall final : public backend::QueueTag {
 public:
  UnknownCall(grpc::AsyncGenericService* service, backend::CallQueue* queue)
      : service_(service), queue_(queue) {
    service_->RequestCall(&ctx_, &stream_, queue_->cq(), queue_->cq(), this);
  }

  // The same tag comes back twice: first when a call arrives, then when its answer is done. If the
  // first comes with ok false, no call was counted as started, so CallEnded is not called.
  void Proceed(bool ok) override {
    if (arrived_ || !ok) {
      // Copied out first, because the members are gone after the delete.
      backend::CallQueue* const queue = queue_;
      const bool arrived = arrived_;
      delete this;  // answered, or the server is stopping
      if (arrived) queue->CallEnded();
      return;
    }
    arrived_ = true;
    queue_->CallStarted();
    // The replacement waits before this call is answered, so further unknown calls can still be
    // taken.
    new UnknownCall(service_, queue_);
    stream_.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnknownCallMessage(ctx_.method())),
                   this);
  }

 private:
  grpc::AsyncGenericService* const service_;
  backend::CallQueue* const queue_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_{&ctx_};
  bool arrived_ = false;
};

}  // namespace

void UnknownCallService::Arm(backend::CallQueue* queue) {
  for (int i = 0; i < kWaitingCallsPerMethod; ++i) new UnknownCall(&generic_, queue);
}

// For "/grpc.health.v1.Health/Nope" the service is "grpc.health.v1.Health" and the method "Nope",
// giving the unknown-method text. Without a slash, as in "foo", the whole text is the service and
// the method is empty.
std::string UnknownCallMessage(std::string_view full_method) {
  std::string_view path = full_method;
  if (path.starts_with("/")) path.remove_prefix(1);
  size_t slash = path.find('/');
  std::string_view service = path.substr(0, slash);
  std::string_view method = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  const google::protobuf::ServiceDescriptor* known =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  // A service and method that are both compiled in can still arrive here when the service is not
  // registered; that is reported as an unknown service.
  if (known != nullptr && known->FindMethodByName(std::string(method)) == nullptr) {
    return fmt::format("unknown method {} for service {}", method, service);
  }
  return fmt::format("unknown service {}", service);
}

}  // namespace sdk::grpcplugin
