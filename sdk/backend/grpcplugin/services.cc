#include "sdk/backend/grpcplugin/services.h"

#include <fmt/format.h>

#include <google/protobuf/descriptor.h>

#include <deque>
#include <mutex>

namespace sdk::grpcplugin {
namespace {

class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit ShutdownReactor(const std::function<void()>* on_shutdown) : on_shutdown_(on_shutdown) {
    Finish(grpc::Status::OK);
  }
  void OnDone() override {
    if (*on_shutdown_) (*on_shutdown_)();
    delete this;
  }

 private:
  const std::function<void()>* on_shutdown_;  // owned by the service, which outlives the call
};

class BrokerReactor final : public grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo> {
 public:
  BrokerReactor() { StartRead(&incoming_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&incoming_);
      return;
    }
    // The host closed its side (or the call ended): the stream is over.
    FinishOnce(grpc::Status::OK);
  }
  void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }

 private:
  void FinishOnce(const grpc::Status& status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }
  plugin::ConnInfo incoming_;
  std::mutex mu_;
  bool finished_ = false;  // guarded by mu_
};

class StdioReactor final : public grpc::ServerWriteReactor<plugin::StdioData>,
                           public StdioSubscriber {
 public:
  StdioReactor(std::shared_ptr<StdioHub> hub, size_t max_buffered_bytes)
      : hub_(std::move(hub)), max_buffered_bytes_(max_buffered_bytes) {
    hub_->Subscribe(this);
  }

  void OnStdio(const StdioChunk& chunk) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
      queued_bytes_ += chunk.data.size();
      queue_.push_back(chunk);
      while (queued_bytes_ > max_buffered_bytes_ && queue_.size() > 1) {
        queued_bytes_ -= queue_.front().data.size();
        queue_.pop_front();
      }
      if (writing_) return;
      writing_ = true;
      TakeNextLocked();
    }
    StartWrite(&current_);
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ok) {
        writing_ = false;
        if (finished_) return;
        finished_ = true;
      } else if (finished_ || queue_.empty()) {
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
    hub_->Unsubscribe(this);
    delete this;
  }

 private:
  void TakeNextLocked() {
    StdioChunk& next = queue_.front();
    current_.set_channel(next.channel == StdioChannel::kStdout ? plugin::StdioData::STDOUT
                                                               : plugin::StdioData::STDERR);
    current_.set_data(std::move(next.data));
    queued_bytes_ -= current_.data().size();
    queue_.pop_front();
  }

  std::shared_ptr<StdioHub> hub_;
  const size_t max_buffered_bytes_;
  std::mutex mu_;
  std::deque<StdioChunk> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;       // guarded by mu_
  bool writing_ = false;          // guarded by mu_; true while `current_` is being written
  bool finished_ = false;         // guarded by mu_
  plugin::StdioData current_;     // written only by whoever set `writing_`
};

class UnknownCallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit UnknownCallReactor(const std::string& method) {
    Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnknownCallMessage(method)));
  }
  void OnDone() override { delete this; }
};

}  // namespace

std::string UnknownCallMessage(std::string_view full_method) {
  std::string_view path = full_method;
  if (path.starts_with("/")) path.remove_prefix(1);
  size_t slash = path.find('/');
  std::string_view service = path.substr(0, slash);
  std::string_view method = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  const google::protobuf::ServiceDescriptor* known =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  if (known != nullptr && known->FindMethodByName(std::string(method)) == nullptr) {
    return fmt::format("unknown method {} for service {}", method, service);
  }
  return fmt::format("unknown service {}", service);
}

grpc::ServerGenericBidiReactor* UnknownCallService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  return new UnknownCallReactor(ctx->method());
}

grpc::ServerUnaryReactor* ControllerService::Shutdown(grpc::CallbackServerContext* /*context*/,
                                                      const plugin::Empty* /*request*/,
                                                      plugin::Empty* /*response*/) {
  return new ShutdownReactor(&on_shutdown_);
}

grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* BrokerService::StartStream(
    grpc::CallbackServerContext* /*context*/) {
  return new BrokerReactor();
}

grpc::ServerWriteReactor<plugin::StdioData>* StdioService::StreamStdio(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  return new StdioReactor(hub_, max_buffered_bytes_);
}

}  // namespace sdk::grpcplugin
