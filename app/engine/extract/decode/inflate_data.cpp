#include "inflate_data.h"

#include "extract/report/archive_outcome.h"

#include <algorithm>
#include <climits>

#if QUILLMERE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

namespace quillmere {

StoredData::StoredData(const DataRange& range, DataBuffers& buffers) : input_(range, buffers.input) {}

EntryData::Read StoredData::next(const char*& block, std::size_t& size) {
    const ssize_t n = input_.next();
    if (n == 0)
        return Read::End;
    if (n < 0) {
        failure = reason::kDamagedData;
        return Read::Failed;
    }
    block = input_.data();
    size = static_cast<std::size_t>(n);
    return Read::Block;
}

#if QUILLMERE_HAVE_ISAL

struct InflateState {
    InflateState() { reset(); }
    // The state serves entry after entry: what the last one left unread (bytes past its stream, or all
    // of a stream that broke or whose reader stopped early) must not become the next one's input.
    void reset() {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_DEFLATE; // raw deflate; the caller checks the CRC
        give(nullptr, 0);
    }
    bool ready() const { return true; }
    void give(char* data, std::size_t size) {
        state.next_in = reinterpret_cast<std::uint8_t*>(data);
        state.avail_in = static_cast<std::uint32_t>(size);
    }
    std::size_t inputLeft() const { return state.avail_in; }
    void room(char* data, std::size_t size) {
        state.next_out = reinterpret_cast<std::uint8_t*>(data);
        state.avail_out = static_cast<std::uint32_t>(size);
    }
    std::size_t roomLeft() const { return state.avail_out; }
    enum class Step { Going, Ended, Broken };
    Step step() {
        if (isal_inflate(&state) != ISAL_DECOMP_OK)
            return Step::Broken;
        return state.block_state == ISAL_BLOCK_FINISH ? Step::Ended : Step::Going;
    }

    inflate_state state{};
};

#else

struct InflateState {
    InflateState() { initialised = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
    ~InflateState() {
        if (initialised)
            inflateEnd(&stream);
    }
    InflateState(const InflateState&) = delete;
    InflateState& operator=(const InflateState&) = delete;
    // As above: inflateReset keeps next_in and avail_in, which belong to the last entry.
    void reset() {
        if (initialised)
            initialised = inflateReset(&stream) == Z_OK;
        give(nullptr, 0);
    }
    bool ready() const { return initialised; }
    void give(char* data, std::size_t size) {
        stream.next_in = reinterpret_cast<Bytef*>(data);
        stream.avail_in = static_cast<uInt>(size);
    }
    std::size_t inputLeft() const { return stream.avail_in; }
    void room(char* data, std::size_t size) {
        stream.next_out = reinterpret_cast<Bytef*>(data);
        stream.avail_out = static_cast<uInt>(size);
    }
    std::size_t roomLeft() const { return stream.avail_out; }
    enum class Step { Going, Ended, Broken };
    Step step() {
        const int r = inflate(&stream, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            return Step::Ended;
        return r == Z_OK || r == Z_BUF_ERROR ? Step::Going : Step::Broken;
    }

    z_stream stream{};
    bool initialised = false;
};

#endif

void InflateStateDeleter::operator()(InflateState* state) const {
    delete state;
}

namespace {

InflateState& stateOf(DataBuffers& buffers) {
    if (!buffers.inflate)
        buffers.inflate.reset(new InflateState);
    return *buffers.inflate;
}

} // namespace

InflateData::InflateData(const DataRange& range, DataBuffers& buffers)
    : input_(range, buffers.input), output_(buffers.output), decoder_(stateOf(buffers)) {}

InflateData::~InflateData() = default;

EntryData::Read InflateData::fail() {
    failure = reason::kDamagedData;
    return Read::Failed;
}

EntryData::Read InflateData::next(const char*& block, std::size_t& size) {
    if (!started_) {
        started_ = true;
        decoder_.reset();
    }
    if (!decoder_.ready())
        return fail();
    if (ended_)
        return Read::End;
    const std::size_t room = std::min<std::size_t>(output_.size(), UINT_MAX);
    decoder_.room(output_.data(), room);
    while (decoder_.roomLeft() == room) {
        if (decoder_.inputLeft() == 0 && input_.left() > 0) {
            const ssize_t n = input_.next();
            if (n <= 0)
                return fail(); // the archive file ends before the range does, or cannot be read
            decoder_.give(input_.data(), static_cast<std::size_t>(n));
        }
        const std::size_t before = decoder_.inputLeft();
        const InflateState::Step step = decoder_.step();
        if (step == InflateState::Step::Ended) {
            ended_ = true;
            break;
        }
        // Neither output nor input moved: the data ended before the stream did, or is not deflate.
        if (step == InflateState::Step::Broken ||
            (decoder_.roomLeft() == room && decoder_.inputLeft() == before &&
             (before > 0 || input_.left() == 0)))
            return fail();
    }
    block = output_.data();
    size = room - decoder_.roomLeft();
    return size > 0 ? Read::Block : Read::End;
}

} // namespace quillmere
