"""Training code for the engine's default weights.

Everything here renders its own data from fonts and texts found on a Debian
machine, trains small networks with PyTorch and exports them to ONNX. None of
it is needed to build, run or test the engine itself.

The commands are modules run as `python3 -m ozmi_train.NAME` (train_det,
train_cls, train_rec and train_vi on the loop they share, ozmi_train.loop;
export_ckpt, average_ckpt, eval_vi, ...); training/README.md lists them.
"""
