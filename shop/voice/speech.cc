// The speech model state: load once, free when idle, one transcription at
// a time.
#include "shop/voice/speech.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "base/threads.h"
#include "formats/opus.h"

namespace shop::voice {

namespace {

constexpr size_t kMinSamples = formats::kVoiceRate / 10;  // a tenth of a second

// The real idle timer: one thread that sleeps until the deadline, calls
// `fire` (no lock of the timer held) and waits for the next arming.
class threadTimer : public IdleTimer {
 public:
  explicit threadTimer(std::function<void()> fire) : state_(std::make_shared<state>()) {
    state_->fire = std::move(fire);
    // The thread holds the state, never the timer. A thread the system
    // refuses only means the model stays loaded until the path changes.
    (void)threads_.Go([st = state_](const base::Context&) { st->loop(); });
  }
  ~threadTimer() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    threads_.Stop();
  }
  void Arm(std::chrono::milliseconds after) override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->deadline = std::chrono::steady_clock::now() + after;
    }
    state_->cv.notify_all();
  }

 private:
  struct state {
    std::mutex mu;                                                  // guards deadline, stopping
    std::condition_variable cv;                                     // arming and stopping
    std::optional<std::chrono::steady_clock::time_point> deadline;  // when to fire; none: unarmed
    bool stopping = false;                                          // the timer is being destroyed
    std::function<void()> fire;                                     // what runs out

    void loop() {
      std::unique_lock<std::mutex> lock(mu);
      while (!stopping) {
        if (!deadline) {
          cv.wait(lock);
          continue;
        }
        if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && deadline &&
            std::chrono::steady_clock::now() >= *deadline) {
          deadline.reset();
          lock.unlock();
          fire();
          lock.lock();
        }
      }
    }
  };
  std::shared_ptr<state> state_;             // shared with the thread
  base::Threads threads_{"vd-speech-idle"};  // declared last: stopped first
};

}  // namespace

std::unique_ptr<IdleTimer> NewIdleTimer(std::function<void()> fire) {
  return std::make_unique<threadTimer>(std::move(fire));
}

int speechThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

std::string joinSegments(const std::vector<std::string>& segments) {
  std::string all;
  for (const std::string& s : segments) {
    all += s;
    all += ' ';
  }
  return base::Join(base::Fields(all), " ");
}

Speech::Speech(SpeechOptions opts) : opts_(std::move(opts)) {}

Speech::~Speech() {
  // A firing in progress waits for mu_, so the timer goes before the lock is taken.
  timer_.reset();
  std::lock_guard<std::mutex> lock(mu_);
  model_.reset();
}

base::Result<std::string> Speech::Transcribe(const std::string& audioPath,
                                             const std::function<std::string()>& modelPath) {
  base::Result<std::string> file = opts_.env->ReadFile(audioPath);
  if (!file.ok()) return file.error();
  base::Result<std::vector<float>> samples = formats::decodeOpus(*file);
  if (!samples.ok()) return samples.error();
  if (samples->size() < kMinSamples) return base::Error::New("voice note too short");

  std::lock_guard<std::mutex> lock(mu_);
  if (base::Error e = loadLocked(modelPath())) return e;
  if (!timer_ && opts_.timer) timer_ = opts_.timer([this] { freeWhisper(); });
  if (timer_) timer_->Arm(opts_.idle);
  if (model_->Run(*samples, opts_.threads) != 0) return base::Error::New("whisper: transcription failed");
  std::string text = joinSegments(model_->Segments());
  if (text.empty()) return base::Error::New("whisper: no speech found");
  return text;
}

base::Error Speech::loadWhisper(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return loadLocked(path);
}

base::Error Speech::loadLocked(const std::string& path) {
  if (model_ && path_ == path) return {};
  model_.reset();
  path_.clear();
  base::Result<base::FileInfo> st = opts_.env->Stat(path);
  if (!st.ok()) return base::Error::Wrap("whisper model", st.error());
  if (!st->exists) return base::Error::Wrap("whisper model", base::Error::Wrap("stat " + path, base::NotExist()));
  std::unique_ptr<SpeechModel> m = opts_.engine ? opts_.engine->Load(path) : nullptr;
  if (!m) return base::Error::New("whisper: cannot load model " + path);
  model_ = std::move(m);
  path_ = path;
  return {};
}

void Speech::freeWhisper() {
  std::lock_guard<std::mutex> lock(mu_);
  model_.reset();
  path_.clear();
}

std::string Speech::loadedPath() {
  std::lock_guard<std::mutex> lock(mu_);
  return model_ ? path_ : std::string();
}

}  // namespace shop::voice
