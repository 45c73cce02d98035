// A machine with fresh memory files in a fresh directory, for running single instructions.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/loop.h"
#include "memory/byte_access.h"
#include "test_support.h"

struct CpuFixture : testing::Test {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    CpuRegisters& cpu = machine->cpu;

    void SetUp() override {
        OpenMemoryFiles(*machine);
        cpu.p = 0x24;
        cpu.sp = 0xFF;
    }
    void TearDown() override { CloseAllFiles(machine->platform.files); }

    void Poke(int32_t address, const std::vector<int>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            PokeCpu(*machine, address + static_cast<int32_t>(i), static_cast<uint8_t>(bytes[i]));
    }
    void Poke(const std::vector<std::pair<int, int>>& bytes) {
        for (auto [address, value] : bytes)
            PokeCpu(*machine, address, static_cast<uint8_t>(value));
    }
    int Peek(int32_t address) { return PeekCpu(*machine, address); }

    // The program at address, with pc at the first opcode's position as the loop holds it.
    void Load(int32_t address, const std::vector<int>& program) {
        Poke(address, program);
        cpu.pc = static_cast<float>(address + 1);
    }
    void Step(int turns = 1) {
        for (int i = 0; i < turns; ++i)
            RunBareTurn(*machine);
    }
};
