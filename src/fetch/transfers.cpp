// The transfers of a fetch on one thread: the multi interface runs every
// request of the fetch over the pool's connections, and this loop starts
// them, watches them stall, tries transient failures again after a pause,
// reports progress and polls for cancellation between the library's calls.
#include "fetch/transfers.hpp"

#include "base/diagnostics.hpp"
#include "fetch/digests.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kelvaris::update::fetch {
namespace {

using std::chrono::milliseconds;

// A wait for the network never lasts longer, so the stall rule and the
// retry pauses are looked at even when nothing happens.
constexpr milliseconds longestWait{1000};

// One resource across its attempts.
struct Job {
    std::size_t index = 0;
    std::string url;
    std::uint64_t listed = 0;  // the size of the file it makes
    FileDownload::Attempts attempts = FileDownload::Attempts::Retried;
    RequestForm form = RequestForm::Metadata;
    Sink own;             // the sink of a release file
    Sink* sink = &own;    // where the body goes: own, or the caller's
    std::optional<platform::File> file;
    std::unique_ptr<Exchange> exchange;  // the running attempt's callback context
    Easy easy;                           // the running attempt, while it runs
    bool running = false;
    std::uint64_t best = 0;   // the most bytes ever held
    unsigned fruitless = 0;   // failed attempts in a row that brought too little
    Clock::time_point due{};  // when a paused job tries again
    std::uint64_t seen = 0;   // the running attempt's bytes at the last look
    std::uint64_t ownMoved = 0;       // bytes all its attempts received
    std::uint64_t othersAtStart = 0;  // bytes of other requests when this attempt began
    Clock::time_point attemptStart{};  // when the running or last attempt began
    // The stall rule, over all the resource's attempts: when the window
    // began and the bytes all attempts had received then.
    bool windowed = false;
    Clock::time_point windowStart{};
    std::uint64_t windowBytes = 0;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
};

// What the loop does with a job's storage: the steps of Staging, for a job.
struct Storage {
    std::function<void(Job&)> open;  // before the first request
    // The held bytes are discarded: true when the job now asks another
    // resource.
    std::function<bool(Job&)> startOver;
    // The whole body is in; Again: ask for it once more from its start.
    std::function<Staging::Verdict(Job&)> finished;
    // The job failed with why: true when it now asks another resource (and
    // its storage is open for it).
    std::function<bool(Job&, std::string_view why)> next;
    // Whether the job has another server for its resource. Optional.
    std::function<bool(Job&)> elsewhere;
};

// The requests of one batch on the pool's multi handle. Every request still
// running when the batch ends, by success, failure or cancellation, is taken
// off the multi handle and released; its connection is closed by the library.
class Batch {
public:
    Batch(Connections& connections, const HttpSource& source, const FetchControls& controls,
          const FetchProgress& progress, TimeLimit limit)
        : connections_(connections),
          source_(source),
          controls_(controls),
          progress_(progress),
          limit_(limit),
          period_(source.requestTimeoutMs),
          stallBytes_(std::max<std::uint64_t>(
              1, minimumBytesPerSecond * static_cast<std::uint64_t>(source.requestTimeoutMs) /
                     1000)) {}

    ~Batch() {
        for (const std::unique_ptr<Job>& job : active_)
            if (job->running) {
                ended(*job, "unfinished");
                detach(*job);
            }
    }

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Runs `count` jobs to their end, at most `parallel` at a time, starting
    // them in order. Each is made by `make` (from its index) as it starts and
    // released once it is complete, so what a job holds is held only while
    // it runs, whatever the number of jobs.
    void run(std::size_t count, const std::function<std::unique_ptr<Job>(std::size_t)>& make,
             std::size_t parallel, const Storage& storage) {
        storage_ = &storage;
        std::size_t next = 0;
        lastProgress_ = Clock::now();
        for (;;) {
            while (active_.size() < parallel && next < count) {
                checkCancelled(controls_);
                std::unique_ptr<Job> made = make(next++);
                Job& job = *made;
                storage.open(job);
                job.best = job.sink->count;
                active_.push_back(std::move(made));
                launch(job);
            }
            if (active_.empty()) return;
            resumePaused();
            int running = 0;
            require(curl_multi_perform(connections_.multi(), &running) == CURLM_OK, "http_transfer");
            noteProgress();
            collect();
            if (active_.empty() && next == count) return;
            // A transfer report: a poll, then a copy of the record.
            if (cancelled(controls_)) throw Cancelled();
            report();
            if (limit_ == TimeLimit::Stall) stalls();
            // A slot freed by a finished file is filled before any wait.
            const bool room = active_.size() < parallel && next < count;
            if (!room) wait();
        }
    }

private:
    void launch(Job& job) {
        // A resource held whole that must be fetched again has no range left
        // to ask for: it starts over.
        if (job.sink->count > 0 && job.sink->count >= job.sink->limit) storage_->startOver(job);
        // Each attempt is a request of its own, with its own header budget.
        job.sink->error.reset();
        job.sink->refused = 0;
        job.sink->unchanged = false;
        job.sink->headers = 0;
        job.exchange = std::make_unique<Exchange>(*job.sink);
        Exchange& exchange = *job.exchange;
        exchange.startOver = [this, &job] {
            return storage_->startOver(job) ? Exchange::Resource::Other : Exchange::Resource::Same;
        };
        job.easy = request(job.url, source_, connections_, exchange, limit_);
        require(curl_multi_add_handle(connections_.multi(), job.easy.get()) == CURLM_OK,
             "http_transfer");
        job.running = true;
        job.seen = 0;
        job.othersAtStart = moved_ - job.ownMoved;
        job.attemptStart = Clock::now();
        if (!job.windowed) {
            job.windowed = true;
            job.windowStart = job.attemptStart;
            job.windowBytes = job.ownMoved;
        }
    }

    // Takes a running request off the multi handle and releases it.
    void detach(Job& job) noexcept {
        curl_multi_remove_handle(connections_.multi(), job.easy.get());
        job.easy.reset();
        if (job.exchange) job.exchange->easy = nullptr;
        job.running = false;
    }

    void resumePaused() {
        const Clock::time_point now = Clock::now();
        for (const std::unique_ptr<Job>& job : active_) {
            if (job->running || now < job->due) continue;
            checkCancelled(controls_);
            launch(*job);
        }
    }

    // Handles every request the library has finished.
    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(connections_.multi(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            const CURLcode code = message->data.result;
            void* context = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &context);
            const auto found =
                std::find_if(active_.begin(), active_.end(), [&](const std::unique_ptr<Job>& job) {
                    return job->exchange.get() == context;
                });
            if (found == active_.end()) continue;
            Job& job = **found;
            // Judged while the handle lives: the outcome reads its response.
            const bool rerouted = job.exchange->rerouted;
            const Outcome result = outcome(code, *job.exchange);
            ended(job, rerouted ? "rerouted" : result.code ? result.code->text() : "",
                  code == CURLE_OK ? "" : curl_easy_strerror(code));
            detach(job);
            checkCancelled(controls_);
            if (rerouted) {
                // The file comes from another resource since its response
                // began: that one is asked now, as a new resource.
                aimed(job);
                continue;
            }
            if (result.code) {
                failed(job, result);
                continue;
            }
            lastProgress_ = Clock::now();
            Staging::Verdict verdict = Staging::Verdict::Done;
            try {
                verdict = storage_->finished(job);
            } catch (const Cancelled&) {
                throw;
            } catch (const Error& error) {
                if (!retarget(job, error.what())) throw;
                continue;
            }
            if (verdict == Staging::Verdict::Again) {
                storage_->startOver(job);
                job.best = job.sink->count;
                launch(job);
                continue;
            }
            active_.erase(found);
        }
    }

    // The request of the job's running attempt has ended, as `failure` (and
    // the HTTP library's `reason`) says.
    void ended(const Job& job, std::string_view failure,
               std::string_view reason = {}) const noexcept {
        FetchRequest request;
        request.url = std::string_view(job.url).substr(0, job.url.find('?'));
        request.status = job.exchange->status;
        request.bytes = job.exchange->received;
        request.milliseconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<milliseconds>(Clock::now() - job.attemptStart).count());
        request.form = job.form;
        request.failure = failure;
        request.reason = reason;
        told(controls_, request);
    }

    // Tries a transient failure again after a pause while the link moves;
    // everything else ends the batch.
    void failed(Job& job, const Outcome& result) {
        // An attempt was worth it when its resource gained at least the
        // floor's bytes of a stall period that it never had, or when anything
        // arrived for others while it ran: a connection that breaks takes
        // every stream on it along, also those that had no turn yet. Bytes in
        // tiny amounts are no progress of its own: a resource that brings
        // them attempt after attempt fails by maxRetries, or by the stall
        // rule while others move.
        const bool gained = job.sink->count >= job.best + stallBytes_;
        const bool others = moved_ - job.ownMoved > job.othersAtStart;
        job.best = std::max(job.best, job.sink->count);
        job.fruitless = gained || others ? 0 : job.fruitless + 1;
        // Tried again only while the link moves: a time-out when some byte
        // of any request arrived while this one stalled, any other failure
        // when some byte arrived within the stall period. Otherwise the link
        // is gone, and this failure is the fetch's.
        const bool moving = std::string_view(result.code->text()) == "http_timeout"
                                ? lastProgress_ > job.attemptStart
                                : Clock::now() - lastProgress_ < period_;
        // A resource asked once gives way at its first failure, transient or
        // not: another way to its file needs no pause.
        const bool once = job.attempts == FileDownload::Attempts::Once;
        const bool elsewhere = storage_->elsewhere && storage_->elsewhere(job);
        if (once || !result.transient || job.fruitless > maxRetries || !moving || elsewhere) {
            if (!retarget(job, result.code->text())) fail(*result.code);
            return;
        }
        const unsigned doublings = job.fruitless == 0 ? 0 : job.fruitless - 1;
        job.due = Clock::now() + firstRetryPause * (1u << doublings);
    }

    // A file whose resource failed for good continues from another one that
    // makes it, when its storage has one.
    bool retarget(Job& job, std::string_view why) {
        if (!storage_->next || !storage_->next(job, why)) return false;
        detail::diagnose(std::string("a download gave way to the next form: ") + std::string(why));
        aimed(job);
        return true;
    }

    // A job that asks another resource from now on: at once, with the stall
    // rule and the retry count of a new resource.
    void aimed(Job& job) {
        job.best = job.sink->count;
        job.fruitless = 0;
        job.windowed = false;
        job.due = Clock::now();
    }

    // Any new body byte of any request counts as the link moving.
    void noteProgress() {
        for (const std::unique_ptr<Job>& job : active_) {
            if (!job->running || job->exchange->received == job->seen) continue;
            const std::uint64_t delta = job->exchange->received - job->seen;
            job->seen = job->exchange->received;
            job->ownMoved += delta;
            moved_ += delta;
            lastProgress_ = Clock::now();
        }
    }

    void report() const {
        FetchProgress copy = progress_;
        copy.quietMilliseconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<milliseconds>(Clock::now() - lastProgress_).count());
        if (copy.phase == FetchPhase::Downloading)
            for (const std::unique_ptr<Job>& job : active_) copy.receivedBytes += job->sink->count;
        notify(controls_, copy);
    }

    // A resource whose attempts together received fewer bytes over the
    // last stall period than the minimum rate asks for has stalled: the
    // fetch fails "http_timeout", whether the resource is being asked or
    // waits to be asked again. Retries do not restart the period.
    void stalls() {
        const Clock::time_point now = Clock::now();
        for (const std::unique_ptr<Job>& job : active_) {
            // A job about to ask another resource: its window begins with
            // that request.
            if (!job->windowed) continue;
            const std::uint64_t moved = job->ownMoved;
            if (moved - job->windowBytes >= stallBytes_) {
                job->windowStart = now;
                job->windowBytes = moved;
            } else if (now - job->windowStart >= period_) {
                // A stalled file may still come from another server.
                if (job->running) detach(*job);
                if (!retarget(*job, "http_timeout")) fail("http_timeout");
            }
        }
    }

    // Sleeps until the network has something, a stall window ends or a
    // pause is over, whichever comes first.
    void wait() {
        const Clock::time_point now = Clock::now();
        Clock::time_point until = now + longestWait;
        for (const std::unique_ptr<Job>& job : active_) {
            if (limit_ == TimeLimit::Stall) until = std::min(until, job->windowStart + period_);
            if (!job->running) until = std::min(until, job->due);
        }
        const auto left = std::chrono::ceil<milliseconds>(until - now).count();
        const int timeout = static_cast<int>(std::max<long long>(0, left));
        require(curl_multi_poll(connections_.multi(), nullptr, 0, timeout, nullptr) == CURLM_OK,
             "http_transfer");
    }

    Connections& connections_;
    const HttpSource& source_;
    const FetchControls& controls_;
    const FetchProgress& progress_;
    const TimeLimit limit_;
    const milliseconds period_;
    const std::uint64_t stallBytes_;
    const Storage* storage_ = nullptr;
    // Started and not complete: running or paused.
    std::vector<std::unique_ptr<Job>> active_;
    Clock::time_point lastProgress_{};  // the last body byte of any request
    std::uint64_t moved_ = 0;           // body bytes of every attempt so far
};

}  // namespace

void download(Connections& connections, const std::string& url, const HttpSource& source,
              Sink& sink, const FetchControls& controls, const FetchProgress& progress) {
    const auto make = [&](std::size_t) {
        auto job = std::make_unique<Job>();
        job->url = url;
        job->sink = &sink;
        return job;
    };
    const Storage storage{
        [](Job&) {},
        [](Job& job) {
            if (job.sink->memory) job.sink->memory->clear();
            job.sink->count = 0;
            return false;
        },
        [](Job&) { return Staging::Verdict::Done; },
        {},
        {},
    };
    Batch batch(connections, source, controls, progress, TimeLimit::Request);
    batch.run(1, make, 1, storage);
}

namespace {

// The job asks this resource from now on: the whole of it changes at once.
void aim(Job& job, const FileDownload& resource) {
    job.url = resource.url;
    job.own.limit = resource.size;
    job.listed = resource.listed;
    job.attempts = resource.attempts;
    job.form = resource.form;
}

// The job writes into the staged file from here on, from the resource it
// names when it names one: true then.
bool take(Job& job, StagedFile staged) {
    if (staged.route) aim(job, *staged.route);
    job.file.emplace(std::move(staged.file));
    job.own.file = &*job.file;
    job.own.count = staged.held;
    job.own.digest = staged.digest;
    job.own.decoder = staged.decoder;
    return staged.route.has_value();
}

}  // namespace

void downloadFiles(Connections& connections, std::size_t count,
                   const std::function<FileDownload(std::size_t index)>& describe,
                   const HttpSource& source, const Staging& staging,
                   const FetchControls& controls, FetchProgress& progress) {
    // Outlives the batch: nothing it hashes is left for after this call.
    DigestThread digests;
    // The staging may finish, reset or free the job's digest context only
    // once every byte given to it was hashed.
    const auto settled = [&](Job& job) {
        if (job.own.digest) digests.settle(job.own.digest);
    };
    const auto make = [&](std::size_t i) {
        auto job = std::make_unique<Job>();
        job->index = i;
        aim(*job, describe(i));
        job->own.digests = &digests;
        return job;
    };
    const Storage storage{
        [&](Job& job) {
            settled(job);
            take(job, staging.open(job.index));
        },
        [&](Job& job) {
            settled(job);
            job.file.reset();
            return take(job, staging.startOver(job.index));
        },
        [&](Job& job) {
            // A longer body has already failed with "http_body_limit".
            require(job.own.count == job.own.limit, "http_file_size");
            try {
                job.file->close();
            } catch (const Error&) {
                fail("http_file_close");
            }
            settled(job);
            if (staging.finished && staging.finished(job.index) == Staging::Verdict::Again)
                return Staging::Verdict::Again;
            // A form's bytes stand for the whole file; what it saved did not
            // travel.
            progress.receivedBytes += job.listed;
            progress.takenBytes += job.listed - std::min(job.listed, job.own.count);
            ++progress.completedFiles;
            notify(controls, progress);
            return Staging::Verdict::Done;
        },
        [&](Job& job, std::string_view why) {
            if (!staging.next) return false;
            // Settled even when an update failed: that failure ends the
            // fetch at the next piece, and this one's stands meanwhile.
            try {
                settled(job);
            } catch (const Error&) {
                return false;
            }
            job.file.reset();
            const std::optional<FileDownload> other = staging.next(job.index, why);
            if (!other) return false;
            aim(job, *other);
            take(job, staging.open(job.index));
            return true;
        },
        [&](Job& job) { return staging.elsewhere && staging.elsewhere(job.index); },
    };
    // Fixed as the downloads start: every handle the fetch holds by then is
    // counted as open.
    const std::size_t transfers =
        detail::tasksWithin(platform::handlesLeft(), transferHandles,
                            static_cast<unsigned>(parallelTransfers));
    connections.limit(transfers);
    Batch batch(connections, source, controls, progress, TimeLimit::Stall);
    batch.run(count, make, transfers, storage);
}

}  // namespace kelvaris::update::fetch
