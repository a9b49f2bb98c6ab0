#pragma once
// A batch of panel steps (velmora::panel::run_steps) put together by the
// kernel bindings and run at once: each step's result array is handed out
// when the step is added and filled when the batch runs. The batch holds the
// arrays its steps read and write, and the integer tables they index by,
// until it has run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "gil.hpp"
#include "velmora/panel.hpp"

namespace velmora_bind {
namespace py = pybind11;

class Batch {
public:
    explicit Batch(py::ssize_t segments) : segments_(segments) {
        if (segments < 0) throw py::value_error("segments must not be negative");
    }

    py::ssize_t segments() const { return segments_; }
    py::ssize_t size() const { return static_cast<py::ssize_t>(steps_.size()); }

    // Refuses a step over another number of segments.
    void check(py::ssize_t segments) const {
        if (segments != segments_) throw py::value_error("the batch runs over another number of segments");
    }

    // A copy of `table` (or `value`) that lives as long as the batch's steps.
    const std::int64_t* keep(std::vector<std::int64_t> table) {
        tables_.push_back(std::move(table));
        return tables_.back().data();
    }
    const double* keep(double value) {
        values_.push_back(value);
        return &values_.back();
    }

    // Adds a step; `held` are the Python objects it reads or writes. Returns its number.
    py::ssize_t add(velmora::panel::Step step, std::vector<py::object> held) {
        if (running_) throw py::value_error("the batch is running");
        steps_.push_back(std::move(step));
        for (auto& h : held) held_.push_back(std::move(h));
        return size() - 1;
    }

    // Runs every step (without the GIL) and empties the batch: (steps x
    // segments) flags, see velmora::panel::run_steps; the results of the
    // steps numbered in `scratch` are left unfilled (only later steps of the
    // batch read them).
    py::array_t<std::uint8_t> run(const std::vector<py::ssize_t>& scratch) {
        if (running_) throw py::value_error("the batch is running");
        std::vector<bool> in_scratch;
        if (!scratch.empty()) {
            in_scratch.assign(steps_.size(), false);
            for (const py::ssize_t i : scratch) {
                if (i < 0 || i >= size() || steps_[static_cast<std::size_t>(i)].out_starts == nullptr)
                    throw py::value_error("no step of a result by segments numbered " + std::to_string(i));
                in_scratch[static_cast<std::size_t>(i)] = true;
            }
        }
        py::array_t<std::uint8_t> flags({size(), segments_});
        std::uint8_t* f = flags.mutable_data();
        running_ = true;
        {
            WithoutGil released;
            velmora::panel::run_steps(steps_, segments_, f, in_scratch);
        }
        running_ = false;
        steps_.clear();
        held_.clear();
        tables_.clear();
        values_.clear();
        return flags;
    }

private:
    py::ssize_t segments_;
    std::vector<velmora::panel::Step> steps_;
    std::vector<py::object> held_;
    std::deque<std::vector<std::int64_t>> tables_;
    std::deque<double> values_;
    bool running_ = false;  // steps are being run without the GIL
};

}  // namespace velmora_bind
