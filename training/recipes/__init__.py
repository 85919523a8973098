"""Recipes of the shipped weights, one JSON file per model, and their runner
(python3 -m training.recipes)."""
