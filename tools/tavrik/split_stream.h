// split's pieces cut as the input is read, from its first byte to its last: N records each
// (-l), at most SIZE bytes of whole records (-C), or exactly SIZE bytes (-b). Works on a stream
// as on a file; memory stays near one piece (-C) or one read (-l, -b).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tavrik/options.h"
#include "tavrik/piece_names.h"
#include "tavrik/piece_output.h"

namespace tavrik::cli {

enum class PieceUnit { records, record_bytes, bytes };

struct StreamSplit {
    PieceUnit unit = PieceUnit::records;
    uint64_t amount = 1000;      // records, or bytes, per piece
    uint64_t header_records = 0; // the first records, written at the start of every piece
};

// Fills buffer with up to capacity of the input's next bytes; 0 at its end. Failures end the
// tool.
using ReadSome = std::function<size_t(char* buffer, size_t capacity)>;

// Reads fd to its end (the bytes of a file or stream as they are).
ReadSome read_descriptor(int fd, const std::string& input);

// Reads the input (named `input` in messages) to its end and writes the pieces to out, named by
// names. Record ends come from the library's streaming reader by rule.
void split_stream(const ReadSome& read, const std::string& input, const RecordRule& rule,
                  const StreamSplit& how, PieceNames& names, PieceOutput& out);

} // namespace tavrik::cli
