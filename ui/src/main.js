import { mount } from 'svelte';
import './estilo.css';
import App from './App.svelte';

const alvo = document.getElementById('app');
if (!alvo) throw new Error('elemento #app nao encontrado');

export default mount(App, { target: alvo });
