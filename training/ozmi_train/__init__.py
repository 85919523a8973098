"""Training code for the engine's default weights.

Everything here renders its own data from fonts and texts found on a Debian
machine, trains small networks with PyTorch and exports them to ONNX. None of
it is needed to build, run or test the engine itself.
"""
