/*
 * Runs the layer compressor as three threads joined by fixed-size queues. The caller fills a 1 MiB
 * stage buffer and hands it over. The compressor thread feeds each stage into one zstd stream and
 * fills 1 MiB output chunks. The sink thread appends each chunk to the output string and hashes
 * it. Buffers travel between a free queue and a work queue on each side, so memory stays at three
 * stages and three chunks, and each piece's Mark carries end of stream or abort down the line.
 * start() must run first; the first failure is kept and reported at the caller's next hand-over or
 * by finish().
 */
#include "oci/compress.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "digest.hpp"

namespace quarn::oci {
namespace {

using Fail = std::unexpected<std::string>;

// Bytes gathered before each hand-over to the compressor; the writer reads straight into it.
constexpr std::size_t kStage = std::size_t{1} << 20;
// Below this much free room, a read would be too small to be worth a system call.
constexpr std::size_t kMinRoom = std::size_t{1} << 16;

// A queue between two threads. It never holds more than the buffers in circulation plus one
// marker, so a fixed ring suffices and pushing cannot fail.
template <class T>
class Channel {
public:
    void push(T v) {
        {
            const std::lock_guard lock(m_);
            // Each channel carries at most three buffers plus one marker, well under the eight
            // slots; a full ring would overwrite a queued piece, so the process stops instead.
            if (n_ == ring_.size()) std::abort();
            // The tail slot is head_ + n_ wrapped around the ring: with head_ 6 and n_ 3 the piece
            // lands in slot 1.
            ring_[(head_ + n_++) % ring_.size()] = std::move(v);
        }
        cv_.notify_one();
    }
    T pop() {
        std::unique_lock lock(m_);
        // Blocks with no timeout, so each consumer relies on an end or abort marker eventually
        // arriving.
        cv_.wait(lock, [&] { return n_ > 0; });
        T v = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --n_;
        return v;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::array<T, 8> ring_{};
    std::size_t head_ = 0;
    std::size_t n_ = 0;
};

enum class Mark { data, end, abort };

struct Piece {
    std::unique_ptr<char[]> buf;
    std::size_t len = 0;
    Mark mark = Mark::data;
};

}  // namespace

class LayerCompressor::Pipeline {
public:
    explicit Pipeline(std::string& out) : out_(out) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // A compressor still running (finish() never called) gets an abort marker and passes abort on
    // to the sink, so both joins return; after finish() neither thread is joinable.
    ~Pipeline() {
        if (compressor_.joinable()) {
            to_compress_.push({nullptr, 0, Mark::abort});
            compressor_.join();
        }
        if (sink_.joinable()) sink_.join();
        ZSTD_freeCCtx(cctx_);
    }

    std::expected<void, std::string> start() {
        cctx_ = ZSTD_createCCtx();
        if (!cctx_) return Fail("zstd: cannot allocate the compression context");
        const std::size_t r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 9);
        if (ZSTD_isError(r)) return Fail(std::string("zstd: ") + ZSTD_getErrorName(r));
        // The stage queue is primed with three buffers and the chunk queue with three; stage_
        // takes one stage at once, leaving two to rotate through the compressor.
        for (int i = 0; i < kStages; ++i) free_stages_.push({std::make_unique<char[]>(kStage), 0, Mark::data});
        for (int i = 0; i < kChunks; ++i) free_chunks_.push({std::make_unique<char[]>(kChunk), 0, Mark::data});
        stage_ = free_stages_.pop();
        try {
            sink_ = std::thread([this] { sink(); });
        } catch (const std::system_error& e) {
            return Fail(std::string("packing: cannot start a thread: ") + e.what());
        }
        try {
            compressor_ = std::thread([this] { compressor(); });
        } catch (const std::system_error& e) {
            // The sink is already blocked on its queue; without this marker the destructor's join
            // on it would never return.
            to_sink_.push({nullptr, 0, Mark::abort});
            return Fail(std::string("packing: cannot start a thread: ") + e.what());
        }
        return {};
    }

    std::expected<void, std::string> put(std::string_view bytes) {
        while (!bytes.empty()) {
            // Copies only what fits in the current stage, and commit() hands over a full stage:
            // with 100 bytes of room and 300 to write, 100 go now and 200 go into the next stage.
            const std::size_t n = std::min(bytes.size(), kStage - stage_.len);
            std::memcpy(stage_.buf.get() + stage_.len, bytes.data(), n);
            bytes.remove_prefix(n);
            if (auto r = commit(n); !r) return r;
        }
        return {};
    }

    std::expected<std::span<char>, std::string> room() {
        // A stage with less than 64 KiB left is handed over part full, so the caller always reads
        // at least 64 KiB per call; the header states that such cuts do not change the output.
        if (kStage - stage_.len < kMinRoom)
            if (auto r = hand_over(); !r) return Fail(r.error());
        return std::span<char>(stage_.buf.get() + stage_.len, kStage - stage_.len);
    }

    // n must not exceed the span room() returned; a stage filled exactly to 1 MiB is handed over
    // at once.
    std::expected<void, std::string> commit(std::size_t n) {
        stage_.len += n;
        if (stage_.len == kStage) return hand_over();
        return {};
    }

    std::expected<std::string, std::string> finish() {
        // The last stage, possibly empty, carries the end mark so the compressor closes the frame
        // after it. Both joins return even after a failure, because the compressor then sends
        // abort to the sink.
        stage_.mark = Mark::end;
        to_compress_.push(std::move(stage_));
        compressor_.join();
        sink_.join();
        if (failed_.load()) return Fail(error_);
        return sha_.digest();
    }

private:
    static constexpr int kStages = 3;
    static constexpr int kChunks = 3;
    static constexpr std::size_t kChunk = std::size_t{1} << 20;

    std::expected<void, std::string> hand_over() {
        // A failure in either thread is reported here, before more data is queued.
        if (failed_.load(std::memory_order_acquire)) {
            const std::lock_guard lock(error_m_);
            return Fail(error_);
        }
        to_compress_.push(std::move(stage_));
        // Blocks until the compressor returns a used stage, which keeps the writer at most two
        // stages ahead.
        stage_ = free_stages_.pop();
        stage_.len = 0;
        return {};
    }

    // Keeps only the first error text; later failures just keep the flag set.
    void fail(std::string text) {
        const std::lock_guard lock(error_m_);
        if (!failed_.load()) error_ = std::move(text);
        failed_.store(true, std::memory_order_release);
    }

    // Runs the compressor over `in` with `op` until it is consumed (ZSTD_e_continue) or the frame
    // is complete (ZSTD_e_end), handing each full chunk, and what is left at the end, to the sink.
    bool compress(Piece& chunk, ZSTD_inBuffer& in, ZSTD_EndDirective op) {
        while (!failed_.load(std::memory_order_relaxed)) {
            // The output starts at chunk.len, so a partly filled chunk keeps filling across calls.
            ZSTD_outBuffer o{chunk.buf.get(), kChunk, chunk.len};
            const std::size_t r = ZSTD_compressStream2(cctx_, &o, &in, op);
            if (ZSTD_isError(r)) {
                fail(std::string(op == ZSTD_e_end ? "zstd finish: " : "zstd write: ") + ZSTD_getErrorName(r));
                return false;
            }
            chunk.len = o.pos;
            // With ZSTD_e_end a return of 0 means the frame is fully flushed; with ZSTD_e_continue
            // the step is done once the input is consumed.
            const bool done = op == ZSTD_e_end ? r == 0 : in.pos == in.size;
            if (chunk.len == kChunk || (done && chunk.len > 0)) {
                to_sink_.push(std::move(chunk));
                chunk = free_chunks_.pop();
                chunk.len = 0;
            }
            if (done) return true;
        }
        return false;
    }

    // Every byte is fed in the same way and the stream is ended on its own, whatever the size of
    // the archive: ending it with its data in one call would let the library state the content
    // size and choose parameters for a small input, so the frame would depend on the size.
    void compressor() {
        // The compressor keeps one chunk to fill, leaving two to travel to the sink and back.
        Piece chunk = free_chunks_.pop();
        chunk.len = 0;
        for (;;) {
            Piece stage = to_compress_.pop();
            if (stage.mark == Mark::abort) break;
            ZSTD_inBuffer in{stage.buf.get(), stage.len, 0};
            if (!compress(chunk, in, ZSTD_e_continue)) break;
            if (stage.mark == Mark::end) {
                ZSTD_inBuffer none{nullptr, 0, 0};
                if (!compress(chunk, none, ZSTD_e_end)) break;
                to_sink_.push({nullptr, 0, Mark::end});
                return;
            }
            stage.len = 0;
            free_stages_.push(std::move(stage));
        }
        // Every way out of the loop except a finished frame tells the sink to stop.
        to_sink_.push({nullptr, 0, Mark::abort});
    }

    void sink() {
        for (;;) {
            Piece chunk = to_sink_.pop();
            // Both end and abort markers stop the sink.
            if (chunk.mark != Mark::data) return;
            const std::string_view bytes(chunk.buf.get(), chunk.len);
            try {
                out_.append(bytes);
            } catch (const std::bad_alloc&) {
                // The failure is recorded for the writer, which sees it at its next hand-over or
                // in finish().
                fail("packing: out of memory");
            }
            sha_.update(bytes);
            // Returning the chunk lets the compressor's pop() continue.
            free_chunks_.push(std::move(chunk));
        }
    }

    std::string& out_;
    ZSTD_CCtx* cctx_ = nullptr;
    // Written only by the sink thread; finish() reads it after the joins.
    Sha256 sha_;
    // Owned by the writer's thread between hand-overs.
    Piece stage_;
    Channel<Piece> free_stages_, to_compress_, free_chunks_, to_sink_;
    std::thread compressor_, sink_;
    std::atomic<bool> failed_{false};
    std::mutex error_m_;
    std::string error_;
};

LayerCompressor::LayerCompressor(std::string& out) : pipeline_(std::make_unique<Pipeline>(out)) {}
LayerCompressor::~LayerCompressor() = default;
std::expected<void, std::string> LayerCompressor::start() { return pipeline_->start(); }
std::expected<void, std::string> LayerCompressor::put(std::string_view bytes) { return pipeline_->put(bytes); }
std::expected<std::span<char>, std::string> LayerCompressor::room() { return pipeline_->room(); }
std::expected<void, std::string> LayerCompressor::commit(std::size_t n) { return pipeline_->commit(n); }
std::expected<std::string, std::string> LayerCompressor::finish() { return pipeline_->finish(); }

// zstd's worst-case output size for n input bytes.
std::size_t compressed_bound(std::size_t n) { return ZSTD_compressBound(n); }

}  // namespace quarn::oci
