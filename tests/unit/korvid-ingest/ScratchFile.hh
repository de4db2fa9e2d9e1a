// A temporary file that the recording writers fill and the tests read back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace ingesttest {

class ScratchFile {
public:
    ScratchFile() : file_(std::tmpfile()) {}
    ~ScratchFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    std::FILE* get() const { return file_; }
    std::vector<uint8_t> contents() const {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<uint8_t> bytes;
        int c;
        while ((c = std::fgetc(file_)) != EOF) bytes.push_back(uint8_t(c));
        std::fseek(file_, 0, SEEK_END);
        return bytes;
    }

private:
    std::FILE* file_;
};

}  // namespace ingesttest
