// The draws of a seeded sequence of steps and what each step did: a failure names the seed and
// the steps, so that the same sequence can be run again.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

class SeededSteps {
 public:
  void seed(int seed) {
    seed_ = seed;
    random_.seed(static_cast<std::mt19937::result_type>(seed));
    steps_.clear();
  }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  template <typename T>
  T one_of(std::initializer_list<T> values) {
    return values.begin()[pick(values.size())];
  }
  void step(std::string text) { steps_.push_back(std::move(text)); }
  std::string history() const {
    std::string text = "seed " + std::to_string(seed_) + ", steps:";
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      text += "\n  " + std::to_string(i) + ". " + steps_[i];
    }
    return text;
  }

 private:
  int seed_ = 0;
  std::mt19937 random_;
  std::vector<std::string> steps_;
};

}  // namespace qv::testing
