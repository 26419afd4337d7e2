// A speech engine that records what the speech model state asks of it and
// can hold a transcription in progress, and a clock the test moves for the
// idle timer. The engine is a fake that answers from the log, or wraps a
// real engine (whisper.cpp) and answers what that gives.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shop/voice/speech.h"
#include "tests/common/files.h"

namespace shop::voice {

// What the engine was asked and, for the fake, what it answers.
struct engineLog {
  std::mutex mu;
  std::condition_variable cv;
  int loads = 0;                          // successful loads
  int frees = 0;                          // models destroyed
  int runs = 0;                           // Run calls begun
  int running = 0;                        // Run calls in progress
  int mostAtOnce = 0;                     // the most Run calls at once
  size_t lastSamples = 0;                 // samples of the last Run
  int lastThreads = 0;                    // threads of the last Run
  int result = 0;                         // what the fake's Run returns
  std::vector<std::string> segments{" Hello ", "there. "};  // what the fake's Segments gives
  bool hold = false;                      // Run waits until released
  bool inRun = false;                     // a Run is waiting in hold
};

// A model that logs each Run; with `inner` it runs that model, else it
// answers from the log.
class loggedModel : public SpeechModel {
 public:
  loggedModel(std::shared_ptr<engineLog> log, std::unique_ptr<SpeechModel> inner)
      : log_(std::move(log)), inner_(std::move(inner)) {}
  ~loggedModel() override {
    inner_.reset();
    std::lock_guard<std::mutex> l(log_->mu);
    ++log_->frees;
  }
  int Run(const std::vector<float>& samples, int threads) override {
    std::unique_lock<std::mutex> l(log_->mu);
    ++log_->runs;
    ++log_->running;
    log_->mostAtOnce = std::max(log_->mostAtOnce, log_->running);
    log_->lastSamples = samples.size();
    log_->lastThreads = threads;
    log_->inRun = true;
    log_->cv.notify_all();
    log_->cv.wait(l, [&] { return !log_->hold; });
    log_->inRun = false;
    int result = log_->result;
    if (inner_) {
      l.unlock();
      result = inner_->Run(samples, threads);
      l.lock();
    }
    --log_->running;
    return result;
  }
  std::vector<std::string> Segments() override {
    if (inner_) return inner_->Segments();
    std::lock_guard<std::mutex> l(log_->mu);
    return log_->segments;
  }

 private:
  std::shared_ptr<engineLog> log_;
  std::unique_ptr<SpeechModel> inner_;  // the real model, or null for the fake
};

// Loads through `inner` when given; the fake loads every file whose
// content does not start with "bad".
class loggedEngine : public SpeechEngine {
 public:
  explicit loggedEngine(std::shared_ptr<engineLog> log, std::shared_ptr<SpeechEngine> inner = nullptr)
      : log_(std::move(log)), inner_(std::move(inner)) {}
  std::unique_ptr<SpeechModel> Load(const std::string& path) override {
    std::unique_ptr<SpeechModel> real;
    if (inner_) {
      real = inner_->Load(path);
      if (!real) return nullptr;
    } else if (vendara_test::readFile(path).rfind("bad", 0) == 0) {
      return nullptr;
    }
    std::lock_guard<std::mutex> l(log_->mu);
    ++log_->loads;
    return std::make_unique<loggedModel>(log_, std::move(real));
  }

 private:
  std::shared_ptr<engineLog> log_;
  std::shared_ptr<SpeechEngine> inner_;
};

// Waits until a Run is held in progress.
inline void waitInRun(engineLog& log) {
  std::unique_lock<std::mutex> l(log.mu);
  log.cv.wait(l, [&] { return log.inRun; });
}

// Lets held and later Runs go on.
inline void release(engineLog& log) {
  {
    std::lock_guard<std::mutex> l(log.mu);
    log.hold = false;
  }
  log.cv.notify_all();
}

// A clock the test moves; the timers made on it fire when it passes them.
class manualClock {
 public:
  class timer : public IdleTimer {
   public:
    timer(manualClock* c, std::function<void()> fire) : clock_(c), fire_(std::move(fire)) {}
    void Arm(std::chrono::milliseconds after) override {
      std::lock_guard<std::mutex> l(clock_->mu_);
      due_ = clock_->now_ + after;
    }
    manualClock* clock_;
    std::function<void()> fire_;
    std::optional<std::chrono::milliseconds> due_;
  };
  TimerMaker maker() {
    return [this](std::function<void()> fire) {
      auto t = std::make_unique<timer>(this, std::move(fire));
      std::lock_guard<std::mutex> l(mu_);
      timers_.push_back(t.get());
      return t;
    };
  }
  // Moves the clock on and fires what ran out.
  void advance(std::chrono::milliseconds d) {
    std::vector<timer*> due;
    {
      std::lock_guard<std::mutex> l(mu_);
      now_ += d;
      for (timer* t : timers_) {
        if (t->due_ && *t->due_ <= now_) {
          t->due_.reset();
          due.push_back(t);
        }
      }
    }
    for (timer* t : due) t->fire_();  // as a real timer: no clock lock held
  }
  std::mutex mu_;                     // guards now_, timers_ and each timer's due_
  std::chrono::milliseconds now_{0};
  std::vector<timer*> timers_;  // the timers made (they live in the Speech)
};

}  // namespace shop::voice
