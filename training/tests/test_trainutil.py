"""Mixed precision only where the CPU computes bf16 natively."""
from __future__ import annotations

import math

import pytest
import torch

from ozmi_train import trainutil

AVX2_ONLY = "flags\t\t: fpu sse sse2 avx avx2 fma f16c\n"
AVX512_NO_BF16 = "flags\t\t: fpu avx2 avx512f avx512bw avx512_vnni\n"
AVX512_BF16 = "flags\t\t: fpu avx2 avx512f avx512_bf16\n"
AMX = "flags\t\t: fpu avx2 avx512f amx_bf16 amx_tile\n"


@pytest.mark.parametrize("cpuinfo, native", [
    (AVX2_ONLY, False),
    (AVX512_NO_BF16, False),
    (AVX512_BF16, True),
    (AMX, True),
    ("processor\t: 0\n", False),          # no flags line at all
    ("processor\t: 0\n" + AMX, True),      # the flags line need not come first
])
def test_native_bf16_read_from_cpu_flags(tmp_path, cpuinfo, native):
    path = tmp_path / "cpuinfo"
    path.write_text(cpuinfo)
    assert trainutil.cpu_has_native_bf16(str(path)) is native


def test_missing_cpuinfo_means_float32(tmp_path):
    assert trainutil.cpu_has_native_bf16(str(tmp_path / "absent")) is False


@pytest.mark.parametrize("env, expected_dtype", [("0", torch.float32), ("1", torch.bfloat16)])
def test_environment_overrides_the_flags(monkeypatch, env, expected_dtype):
    monkeypatch.setenv("OZMI_TRAIN_BF16", env)
    layer = torch.nn.Linear(4, 4)
    with trainutil.autocast():
        out = layer(torch.ones(1, 4))
    assert out.dtype == expected_dtype


@pytest.mark.parametrize("frac, step, expected", [
    (0.5, None, 1e-3 * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * (0.5 - 0.03) / 0.97)))),
    (0.03, 49, 1e-3 * 50 / 200),      # past the time's warm-up, not the steps'
    (0.03, 199, 1e-3),                 # both warm-ups done: the peak
    (0.03, 5000, 1e-3),
    (0.015, 5000, 1e-3 * 0.5),         # halfway through the time's warm-up
    (0.015, 99, 1e-3 * 0.5 * 0.5),     # both at half: they multiply
    (1.0, 5000, 1e-3 * 0.02),          # the floor at the end of the budget
])
def test_learning_rate_warms_up_over_time_and_steps(frac, step, expected):
    assert trainutil.lr_at(frac, 1e-3, step=step) == pytest.approx(expected)
