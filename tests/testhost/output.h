#pragma once

// The test host's standard output: whole lines, in the order they were
// queued, written by a thread of their own so that no thread of the app
// (the main thread least of all) ever waits for the reader of the pipe.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kiv::testhost {

class Output {
public:
    Output();
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Queues one line (without its line feed).
    void line(std::string text);
    // Waits until every queued line has been written.
    void flush();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool writing_ = false;
    bool stop_ = false;
    std::thread writer_;
};

} // namespace kiv::testhost
