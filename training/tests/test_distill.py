"""Distilling a wide classifier into a slim one: the loss against the
teacher's logits, the teacher read from its ONNX file, and the loss added to
the labels' cross entropy."""
from __future__ import annotations

import math

import pytest
import torch
import torch.nn.functional as F

from ozmi_train.export import export_classifier
from ozmi_train.models import CLS_WIDTHS, CRNNSeqAngleNet
from ozmi_train.train_cls import Teacher, batch_loss, distill_loss


def kl(p, q):
    return sum(a * math.log(a / b) for a, b in zip(p, q))


def soft(logits, t):
    e = [math.exp(v / t) for v in logits]
    return [v / sum(e) for v in e]


@pytest.mark.parametrize("teacher, student, t", [
    ([0.0, math.log(3)], [0.0, 0.0], 1.0),    # teacher 0.25 / 0.75, student even: 0.1308
    ([0.0, math.log(3)], [0.0, 0.0], 2.0),    # softened to 0.366 / 0.634, times 4: 0.1453
    ([2.0, -1.0], [2.0, -1.0], 2.0),          # the same logits: nothing to learn
    ([2.0, -1.0], [-1.0, 2.0], 1.0),          # the opposite answer
])
def test_distill_loss_is_t_squared_kl_of_the_softened_answers(teacher, student, t):
    got = distill_loss(torch.tensor([student]), torch.tensor([teacher]), t).item()
    assert got == pytest.approx(t * t * kl(soft(teacher, t), soft(student, t)), abs=1e-6)


def test_distill_loss_averages_over_the_batch():
    s, t = torch.tensor([[0.0, 0.0], [1.0, 1.0]]), torch.tensor([[0.0, math.log(3)], [1.0, 1.0]])
    assert distill_loss(s, t, 1.0).item() == pytest.approx(0.1308 / 2, abs=1e-4)


def slim_classifier(seed=5):
    torch.manual_seed(seed)
    return CRNNSeqAngleNet(CLS_WIDTHS["slim"], hidden=8, steps=96).eval()


def test_teacher_gives_the_exported_files_logits(tmp_path):
    model = slim_classifier()
    path = str(tmp_path / "classification.onnx")
    export_classifier(model, path)
    x = torch.randn(3, 3, 48, 192)
    with torch.no_grad():
        want = model(x)
    torch.testing.assert_close(Teacher(path).logits(x), want, atol=1e-4, rtol=1e-4)


def test_batch_loss_adds_the_weighted_distillation_to_the_cross_entropy():
    model = slim_classifier()
    x, y = torch.randn(2, 3, 48, 192), torch.tensor([0, 1])
    with torch.no_grad():
        logits = model(x)
    teacher = torch.tensor([[3.0, -3.0], [-2.0, 2.0]])
    plain, _ = batch_loss(model, x, y)
    taught, _ = batch_loss(model, x, y, teacher=teacher, distill_weight=0.5, temperature=2.0)
    same, _ = batch_loss(model, x, y, teacher=logits, distill_weight=0.5)
    torch.testing.assert_close(plain, F.cross_entropy(logits, y))
    torch.testing.assert_close(taught, plain + 0.5 * distill_loss(logits, teacher, 2.0))
    torch.testing.assert_close(same, plain)   # a teacher that agrees adds nothing
