// Compiled by a test with clang's thread-safety analysis as errors: it must
// be rejected, because it touches guarded state without its mutex. If it
// compiles, the annotations in base/mutex.h have stopped working.
#include "base/mutex.h"

class Counter {
 public:
  void bump() { ++count_; }  // no lock held

 private:
  bastrel::base::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.bump();
}
